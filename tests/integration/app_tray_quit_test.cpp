// The real program, quit from its tray the way a desktop panel does it: a stand-in
// StatusNotifierWatcher takes the program's item, the test reads the item's menu over D-Bus and
// clicks its entries, and a stand-in notification daemon catches the program's toasts. The
// program runs from a copy of the installation folder with a temporary HOME, in its own
// process group, and is killed with everything it started when a check fails.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "integration/private_bus.hpp"
#include "integration/sni_watcher_standin.hpp"
#include "support/support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sni::WatcherStandIn;
using testsupport::TempDir;

const std::string WATCH_ON = "✓ 文件监控";
const std::string WATCH_OFF = "  文件监控";
const std::vector<std::string> MENU_WITH_WATCH_ON = {"打开Tallowin", "-", WATCH_ON, "设置", "-", "退出"};
const std::string TRAY_STOPPED = "[SystemTray] 托盘已停止";
const std::string QUITTING = "[App] 正在退出...";
const std::string GOODBYE = "[App] 再见！";

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

bool eventually(const std::function<bool()>& condition, double limit_seconds) {
  const auto end = Clock::now() + seconds(limit_seconds);
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// Collects what arrives on a pipe, on a thread of its own, so that no wait blocks on the pipe.
// The program's helper processes may hold the pipe open after it ended, so the thread stops
// on request rather than on end of file.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd), thread_([this] { pump(); }) {}
  ~PipeReader() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  std::vector<std::string> lines() { return testsupport::split_lines(text()); }

  // True once a complete line equal to `line` has arrived.
  bool wait_for_line(const std::string& line, double limit_seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, seconds(limit_seconds), [&] {
      return text_.rfind(line + "\n", 0) == 0 || text_.find("\n" + line + "\n") != std::string::npos;
    });
  }

 private:
  void pump() {
    char buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(buffer, static_cast<std::size_t>(n));
      arrived_.notify_all();
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string text_;
  std::thread thread_;
};

// A copy of the installation folder and a HOME whose settings turn off the back end's own start,
// so that the program opens its offline page at once.
struct Installation {
  TempDir root;
  fs::path app = root / "app";
  fs::path home = root / "home";

  Installation() {
    const char* built = std::getenv("TALLOWIN_APP_DIR");
    if (!built) throw std::runtime_error("TALLOWIN_APP_DIR is not set");
    fs::copy(built, app, fs::copy_options::recursive);
    // A settings folder beside the executable would take the place of HOME's.
    fs::remove_all(app / ".kestrune");
    fs::create_directories(home / ".kestrune");
    testsupport::write_file(home / ".kestrune" / "config.json",
                            R"({"server": {"auto_start": false}})");
  }

  // The test's own environment without the settings the program reads, plus a local set-up
  // whose service port has nothing listening.
  std::vector<std::string> environment() const {
    const std::vector<std::string> dropped = {
        "DEPLOY_MODE", "DESKTOP_PORT", "CLOUD_URL", "LAN_HOST", "LAN_PORT", "DEV_MODE",
        "APP_PORT", "APP_HOST", "DASHSCOPE_API_KEY", "KESTRUNE_COMPONENT_PATH", "HOME",
        "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) env.push_back(text);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local" / "share").string());
    env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    env.push_back("DEPLOY_MODE=local");
    env.push_back("DESKTOP_PORT=" + std::to_string(testsupport::free_port()));
    return env;
  }
};

// The program as a child process in a process group of its own. Ending it (when it has not
// ended by itself) kills the whole group, so the web view's helper processes go too.
class Program {
 public:
  enum class Streams { stdout_to_pipe, all_closed };

  Program(const Installation& installation, Streams streams) {
    int out[2] = {-1, -1};
    if (streams == Streams::stdout_to_pipe && ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot create a pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streams == Streams::stdout_to_pipe) {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    }
    const std::string folder = installation.root.str();
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    const std::string exe = (installation.app / "tallowin").string();
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), nullptr};
    const std::vector<std::string> env = installation.environment();
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, exe.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (out[1] >= 0) ::close(out[1]);
    if (rc != 0) {
      if (out[0] >= 0) ::close(out[0]);
      pid_ = -1;
      throw std::runtime_error(std::string("cannot start the program: ") + std::strerror(rc));
    }
    if (out[0] >= 0) out_ = std::make_unique<PipeReader>(out[0]);
  }

  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // Whatever the program left behind in its group.
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit code once the program has ended by itself within the time; -1 for an end by a
  // signal; nothing when it is still running.
  std::optional<int> wait_exit(double limit_seconds) {
    const auto end = Clock::now() + seconds(limit_seconds);
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

  PipeReader& out() { return *out_; }

  // What the running program's descriptor `fd` refers to.
  std::string descriptor_target(int fd) const {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd), ec).string();
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::unique_ptr<PipeReader> out_;
};

// A notification daemon that keeps "title: message" of every toast it is asked to show.
class ToastCatcher {
 public:
  ToastCatcher()
      : service_("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                 bustest::NOTIFICATIONS_XML, [this](const std::string& method, GVariant* parameters) -> GVariant* {
                   if (method == "GetServerInformation") {
                     return g_variant_new("(ssss)", "stand-in", "tests", "1.0", "1.2");
                   }
                   if (method == "GetCapabilities") {
                     const gchar* caps[] = {"body", nullptr};
                     return g_variant_new("(^as)", caps);
                   }
                   if (method == "Notify") {
                     const gchar *summary = nullptr, *body = nullptr;
                     g_variant_get_child(parameters, 3, "&s", &summary);
                     g_variant_get_child(parameters, 4, "&s", &body);
                     std::lock_guard<std::mutex> lock(mutex_);
                     shown_.push_back(std::string(summary) + ": " + body);
                     return g_variant_new("(u)", static_cast<guint32>(shown_.size()));
                   }
                   return nullptr;
                 }) {}

  std::vector<std::string> shown() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> shown_;
  bustest::StandInService service_;
};

struct TrayItem {
  std::string name, menu_path;
};

// Waits for the program's item and its full menu.
std::optional<TrayItem> find_item(WatcherStandIn& watcher, std::string* failure) {
  auto item = watcher.wait_for_item(40.0);
  if (!item) {
    *failure = "the program's tray item never registered";
    return std::nullopt;
  }
  auto menu_path = sni::item_property(watcher.bus(), item->first, item->second, "Menu", failure);
  if (!menu_path) return std::nullopt;
  return TrayItem{item->first, *menu_path};
}

// Reads the menu until `accept` takes it or the time is up; the last menu read.
std::optional<std::vector<sni::MenuEntry>> menu_when(
    WatcherStandIn& watcher, const TrayItem& item,
    const std::function<bool(const std::vector<std::string>&)>& accept, std::string* failure) {
  std::optional<std::vector<sni::MenuEntry>> menu;
  eventually(
      [&] {
        menu = sni::read_menu(watcher.bus(), item.name, item.menu_path, failure);
        return menu && accept(sni::texts(*menu));
      },
      10.0);
  return menu;
}

std::ptrdiff_t first_index(const std::vector<std::string>& lines, const std::string& line) {
  auto found = std::find(lines.begin(), lines.end(), line);
  return found == lines.end() ? -1 : std::distance(lines.begin(), found);
}

// Regular files under `root` that contain `text`, leaving out those that are also under `but_not`
// by the same relative path (the installation's own files).
std::vector<std::string> files_containing(const fs::path& root, const std::string& text,
                                          const fs::path& but_not = {}) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (!but_not.empty() && fs::exists(but_not / fs::relative(it->path(), root), ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

// Runs a helper program from an argument vector and returns what it wrote on standard output;
// it is killed when it takes longer than the limit.
std::string output_of(const std::vector<std::string>& args, double limit_seconds = 10.0) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  const auto end = Clock::now() + seconds(limit_seconds);
  if (rc == 0) {
    char buffer[1024];
    while (Clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    if (Clock::now() >= end) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(out[0]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return text;
}

// The X ids of the program's main window while it is mapped (shown).
std::string visible_main_window() {
  return output_of({"xdotool", "search", "--onlyvisible", "--name", "Tallowin \\| Kestrune"});
}

class AppTrayQuit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names a previous test's stand-ins owned must be gone.
    ASSERT_TRUE(bustest::eventually([] {
      return !bustest::name_has_owner("org.kde.StatusNotifierWatcher") &&
             !bustest::name_has_owner("org.freedesktop.Notifications");
    }));
  }
};

TEST_F(AppTrayQuit, PanelTogglesWatchingAndQuitsTheProgram) {
  Installation installation;
  ToastCatcher toasts;
  WatcherStandIn watcher(WatcherStandIn::Serving::own_thread);
  ASSERT_TRUE(watcher.owned());
  Program program(installation, Program::Streams::stdout_to_pipe);
  PipeReader& out = program.out();
  auto output = [&] { return "\nprogram output:\n" + out.text(); };

  std::string failure;
  const auto item = find_item(watcher, &failure);
  ASSERT_TRUE(item) << failure << output();
  auto menu = menu_when(
      watcher, *item, [](const auto& texts) { return texts.size() == 6; }, &failure);
  ASSERT_TRUE(menu) << failure << output();
  ASSERT_EQ(sni::texts(*menu), MENU_WITH_WATCH_ON) << output();
  const int watch_id = (*menu)[2].id, quit_id = (*menu)[5].id;

  // The main window is up and the GUI loop about to run: quitting then destroys a real window.
  ASSERT_TRUE(out.wait_for_line("[Window] 窗口已创建，URL: (offline)", 40.0)) << output();
  ASSERT_TRUE(out.wait_for_line("[App] 启动 WebView...", 10.0)) << output();

  // The watch setting is off by default, so switching watching off stops the (idle) watcher
  // and switching it on is refused; the mark and the toast follow the click either way.
  ASSERT_TRUE(sni::click(watcher.bus(), item->name, item->menu_path, watch_id, &failure)) << failure;
  menu = menu_when(
      watcher, *item, [](const auto& texts) { return texts.size() == 6 && texts[2] == WATCH_OFF; },
      &failure);
  ASSERT_TRUE(menu) << failure;
  EXPECT_EQ(sni::texts(*menu),
            (std::vector<std::string>{"打开Tallowin", "-", WATCH_OFF, "设置", "-", "退出"}));
  EXPECT_TRUE(out.wait_for_line("[FileWatcher] 已停止", 10.0)) << output();
  EXPECT_TRUE(eventually([&] { return toasts.shown().size() >= 2; }, 10.0));

  ASSERT_TRUE(sni::click(watcher.bus(), item->name, item->menu_path, watch_id, &failure)) << failure;
  menu = menu_when(
      watcher, *item, [](const auto& texts) { return texts.size() == 6 && texts[2] == WATCH_ON; },
      &failure);
  ASSERT_TRUE(menu) << failure;
  EXPECT_EQ(sni::texts(*menu), MENU_WITH_WATCH_ON);
  EXPECT_TRUE(out.wait_for_line("[FileWatcher] 文件监控已禁用", 10.0)) << output();
  EXPECT_TRUE(eventually([&] { return toasts.shown().size() >= 3; }, 10.0));
  // The first toast is the start-up's report that no back end could be reached.
  EXPECT_EQ(toasts.shown(), (std::vector<std::string>{"❌ 错误: 后端启动失败，请检查配置",
                                                      "文件监控: 已禁用文件监控",
                                                      "文件监控: 已启用文件监控"}));

  // The program may end before it answers the click, so the call's own result says nothing.
  const auto before_quit = out.lines().size();
  sni::click(watcher.bus(), item->name, item->menu_path, quit_id, nullptr);
  const std::optional<int> exit_code = program.wait_exit(20.0);
  ASSERT_TRUE(exit_code) << "the program did not end after the quit click" << output();
  EXPECT_EQ(*exit_code, 0) << output();

  // Everything it wrote is in the pipe; let the reader catch up with it.
  EXPECT_TRUE(out.wait_for_line(GOODBYE, 5.0)) << output();
  const auto all = out.lines();
  ASSERT_GE(all.size(), before_quit);
  const std::vector<std::string> quit_lines(all.begin() + static_cast<std::ptrdiff_t>(before_quit), all.end());
  EXPECT_EQ(std::count(all.begin(), all.end(), TRAY_STOPPED), 1) << output();
  const auto stopped = first_index(quit_lines, TRAY_STOPPED), quitting = first_index(quit_lines, QUITTING),
             goodbye = first_index(quit_lines, GOODBYE);
  EXPECT_GE(stopped, 0) << output();
  EXPECT_GT(quitting, stopped) << "the tray stops before the quit sequence starts" << output();
  EXPECT_GT(goodbye, quitting) << output();
  const auto watcher_stopped =
      std::find(quit_lines.begin() + std::max<std::ptrdiff_t>(quitting, 0), quit_lines.end(),
                "[FileWatcher] 已停止");
  EXPECT_NE(watcher_stopped, quit_lines.end()) << "the quit sequence stops the watcher" << output();
  for (const auto& line : all) {
    EXPECT_EQ(line.find("unhandled error"), std::string::npos) << line;
  }
}

// A click on the tray icon (the panel's Activate) runs the open entry: a hidden main window is
// shown again.
TEST_F(AppTrayQuit, ClickOnTheIconShowsTheWindow) {
  Installation installation;
  ToastCatcher toasts;
  WatcherStandIn watcher(WatcherStandIn::Serving::own_thread);
  ASSERT_TRUE(watcher.owned());
  Program program(installation, Program::Streams::stdout_to_pipe);
  PipeReader& out = program.out();
  auto output = [&] { return "\nprogram output:\n" + out.text(); };

  std::string failure;
  const auto item = find_item(watcher, &failure);
  ASSERT_TRUE(item) << failure << output();
  ASSERT_TRUE(out.wait_for_line("[App] 启动 WebView...", 40.0)) << output();
  std::string window;
  ASSERT_TRUE(eventually([&] { return !(window = visible_main_window()).empty(); }, 20.0)) << output();
  window.erase(window.find('\n'));

  output_of({"xdotool", "windowunmap", window});
  ASSERT_TRUE(eventually([&] { return visible_main_window().empty(); }, 10.0)) << "the window stayed mapped";

  auto item_path = watcher.wait_for_item(1.0);
  ASSERT_TRUE(item_path);
  GVariant* reply = sni::call(watcher.bus(), item->name, item_path->second, "org.kde.StatusNotifierItem",
                              "Activate", g_variant_new("(ii)", 0, 0), nullptr, &failure);
  ASSERT_TRUE(reply) << failure;
  g_variant_unref(reply);
  EXPECT_TRUE(eventually([&] { return !visible_main_window().empty(); }, 10.0)) << output();

  auto menu = menu_when(
      watcher, *item, [](const auto& texts) { return texts.size() == 6; }, &failure);
  ASSERT_TRUE(menu) << failure;
  sni::click(watcher.bus(), item->name, item->menu_path, (*menu)[5].id, nullptr);
  const std::optional<int> exit_code = program.wait_exit(20.0);
  ASSERT_TRUE(exit_code) << "the program did not end after the quit click" << output();
  EXPECT_EQ(*exit_code, 0) << output();
}

TEST_F(AppTrayQuit, WithoutStandardStreamsTheProgramRunsAndQuits) {
  Installation installation;
  ToastCatcher toasts;
  WatcherStandIn watcher(WatcherStandIn::Serving::own_thread);
  ASSERT_TRUE(watcher.owned());
  Program program(installation, Program::Streams::all_closed);

  std::string failure;
  const auto item = find_item(watcher, &failure);
  ASSERT_TRUE(item) << failure;
  auto menu = menu_when(
      watcher, *item, [](const auto& texts) { return texts.size() == 6; }, &failure);
  ASSERT_TRUE(menu) << failure;
  ASSERT_EQ(sni::texts(*menu), MENU_WITH_WATCH_ON);
  // The browser storage folder is made just before the GUI loop starts.
  EXPECT_TRUE(eventually([&] { return fs::exists(installation.home / ".kestrune" / "webview_data"); }, 40.0));
  // The three standard descriptors were taken by the null device before anything else could
  // get them: console lines written to them reach neither a file nor a socket of the program.
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(program.descriptor_target(fd), "/dev/null") << "fd " << fd;

  sni::click(watcher.bus(), item->name, item->menu_path, (*menu)[5].id, nullptr);
  const std::optional<int> exit_code = program.wait_exit(20.0);
  ASSERT_TRUE(exit_code) << "the program did not end after the quit click";
  EXPECT_EQ(*exit_code, 0);
  // Console lines went to the null device, not into a file the program opened on a free
  // standard descriptor.
  const fs::path built = std::getenv("TALLOWIN_APP_DIR");
  for (const std::string& line : {std::string("Tallowin Desktop v"), TRAY_STOPPED}) {
    EXPECT_EQ(files_containing(installation.home, line), std::vector<std::string>{}) << line;
    EXPECT_EQ(files_containing(installation.app, line, built), std::vector<std::string>{}) << line;
  }
}

}  // namespace
