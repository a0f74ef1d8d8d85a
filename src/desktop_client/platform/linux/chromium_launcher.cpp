/*
 * Starts a browser as a child process for the devtools layer, runs the GLib main loop as the GUI
 * loop with a GTK folder chooser, and picks the web view engine. launch() finds the browser,
 * builds its arguments and environment, makes three pipes and forks, putting the child's ends on
 * descriptors 2, 3 and 4. ChildBrowser then owns the process id, an FdPipe over the message pipes
 * and an ErrorTail draining standard error.
 */
#include "desktop_client/platform/linux/chromium_launcher.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "desktop_client/platform/devtools/devtools_webview.hpp"
#include "desktop_client/platform/linux/gtk_thread.hpp"
#include "desktop_client/platform/linux/process.hpp"
#include "desktop_client/platform/linux/webkit_webview.hpp"
#include "desktop_client/util/console.hpp"

extern char** environ;

namespace desktop_client::platform::linux_impl {

namespace {

using devtools::BrowserUnavailable;

// X_OK alone also passes folders, hence the regular-file test.
bool is_executable_file(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(path);
}

// A set TALLOWIN_CHROMIUM wins, and fails instead of falling back to the search. Otherwise each
// name is tried in every PATH folder before the next name, so an earlier name found anywhere beats
// a later name in an earlier folder.
std::string find_browser() {
  if (const char* chosen = std::getenv("TALLOWIN_CHROMIUM"); chosen != nullptr && *chosen) {
    if (!is_executable_file(chosen)) {
      throw BrowserUnavailable(std::string("the browser named by TALLOWIN_CHROMIUM is not an "
                                           "executable file: ") + chosen);
    }
    return chosen;
  }
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (const char* name : {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome"}) {
    std::size_t start = 0;
    // The <= lets the last entry, which has no ':' after it, be visited; empty entries from '::'
    // or a trailing ':' are skipped below.
    while (start <= folders.size()) {
      std::size_t end = folders.find(':', start);
      if (end == std::string::npos) end = folders.size();
      // Only absolute folders: a relative PATH entry would depend on the working folder.
      if (end > start && folders[start] == '/') {
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (is_executable_file(candidate)) return candidate;
      }
      start = end + 1;
    }
  }
  throw BrowserUnavailable(
      "no Chromium-based browser found (looked for chromium, chromium-browser, "
      "google-chrome-stable and google-chrome on PATH)");
}

class FdPipe : public devtools::MessagePipe {
 public:
  // wake_ is -1 if eventfd fails; receive then polls the pipe alone and close cannot interrupt it.
  FdPipe(int to_browser, int from_browser)
      : to_browser_(to_browser), from_browser_(from_browser),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FdPipe() override {
    ::close(to_browser_);
    ::close(from_browser_);
    if (wake_ >= 0) ::close(wake_);
  }

  // Returns false when closed or on any write failure; partial writes continue until everything is
  // written.
  bool send(const char* data, std::size_t size) override {
    if (closed_.load()) return false;
    // A browser that is gone must not end our process with SIGPIPE: block it on this thread
    // and take back one that the write raised.
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    bool ok = true;
    while (size > 0) {
      const ssize_t n = ::write(to_browser_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EPIPE) {
          const timespec none{0, 0};
          // Takes the pending SIGPIPE with a zero timeout, so restoring the old mask does not
          // deliver it.
          while (sigtimedwait(&pipe_signal, nullptr, &none) > 0) {
          }
        }
        ok = false;
        break;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
  }

  // Blocks until bytes arrive; 0 means end of stream, a read or poll error, or a close().
  std::size_t receive(char* data, std::size_t size) override {
    for (;;) {
      if (closed_.load()) return 0;
      pollfd fds[2] = {{from_browser_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int ready = ::poll(fds, wake_ >= 0 ? 2 : 1, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      // Checked after poll too, so a close that coincides with arriving data still ends the read.
      if (closed_.load() || (fds[1].revents & POLLIN) != 0) return 0;
      const ssize_t n = ::read(from_browser_, data, size);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return 0;
      }
      return static_cast<std::size_t>(n);
    }
  }

  // May come from another thread. The eventfd is never read, so its counter stays nonzero and
  // every later poll in receive returns at once.
  void close() override {
    closed_.store(true);
    if (wake_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
  }

 private:
  const int to_browser_;
  const int from_browser_;
  const int wake_;
  std::atomic<bool> closed_{false};
};

// Drains the browser's standard error and keeps its last lines: a browser that ends during
// start-up says why there, and one whose output nobody reads would block on it.
class ErrorTail {
 public:
  // reader_ is declared last, so every other member is ready before the drain thread starts.
  explicit ErrorTail(int fd)
      : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), reader_([this] { drain(); }) {}
  // The wake ends drain; joining before closing fd_ keeps the thread off a closed descriptor.
  ~ErrorTail() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    reader_.join();
    ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  // The last whole lines, waiting at most wait_seconds for the stream to end.
  std::string lines(double wait_seconds) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::duration<double>(wait_seconds), [&] { return ended_; });
    // Example: tail "a\nb\nc" (size 5) finds newlines at 3 then 1, then none, so all three lines
    // come back; with ten lines the eighth find lands before line three, giving lines three to
    // ten.
    std::string text = tail_;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::size_t start = text.size();
    for (int n = 0; n < kLines && start != std::string::npos && start > 0; ++n) {
      start = text.rfind('\n', start - 1);
    }
    return start == std::string::npos ? text : text.substr(start + 1);
  }

 private:
  // Caps the kept output in bytes; older bytes are dropped whatever the line count.
  static constexpr std::size_t kKept = 4096;
  static constexpr int kLines = 8;

  // Runs on reader_ until the wake, end of stream or an error, then marks the end so lines() stops
  // waiting.
  void drain() {
    char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) break;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      tail_.append(buffer, static_cast<std::size_t>(n));
      // For example, 4000 kept plus 200 read drops the first 104 bytes.
      if (tail_.size() > kKept) tail_.erase(0, tail_.size() - kKept);
    }
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  const int fd_;
  const int wake_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string tail_;
  bool ended_ = false;
  std::thread reader_;
};

class ChildBrowser : public devtools::BrowserProcess {
 public:
  // Owns the process id and the three parent-side descriptors. The destructor body kills and reaps
  // first; the error tail and then the pipe are torn down afterwards.
  ChildBrowser(pid_t pid, int to_browser, int from_browser, int errors)
      : pid_(pid), pipe_(to_browser, from_browser), errors_(errors) {}
  ~ChildBrowser() override {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      wait_exit(5);
    }
  }

  // Gives the drain up to one second to reach the end of the stream first.
  std::string last_errors() override { return errors_.lines(1); }

  devtools::MessagePipe& pipe() override { return pipe_; }

  // Polls waitpid every 20 ms while holding mutex_, so a kill() meanwhile waits. ECHILD also
  // counts as exited. A timeout of 0 checks once.
  bool wait_exit(double timeout_seconds) override {
    std::lock_guard lock(mutex_);
    const auto limit = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(timeout_seconds));
    while (!exited_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno == ECHILD)) {
        exited_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  void kill() override {
    std::lock_guard lock(mutex_);
    // After reaping, the id may belong to another process, so nothing is sent.
    if (!exited_) ::kill(pid_, SIGKILL);
  }

 private:
  const pid_t pid_;
  FdPipe pipe_;
  ErrorTail errors_;
  std::mutex mutex_;
  bool exited_ = false;
};

// Longest temporary folder the browser is given: it makes a socket below it, and a socket's
// path has room for about 107 bytes.
constexpr std::size_t kLongestBrowserTemp = 48;

// Our environment for the browser, with a short temporary folder when ours is too long for it.
std::vector<std::string> browser_environment() {
  std::vector<std::string> env;
  for (char** item = environ; item != nullptr && *item != nullptr; ++item) {
    const std::string entry = *item;
    // The prefix test is rfind at 0, and size minus 7 is the value's length; values longer than 48
    // bytes are left out.
    if (entry.rfind("TMPDIR=", 0) == 0 && entry.size() - 7 > kLongestBrowserTemp) continue;
    env.push_back(entry);
  }
  const char* ours = std::getenv("TMPDIR");
  if (ours != nullptr && std::strlen(ours) > kLongestBrowserTemp) env.push_back("TMPDIR=/tmp");
  return env;
}

class ChromiumLauncher : public devtools::BrowserLauncher {
 public:
  // Fixed switches come first and the caller's follow. The pointers in argv and envp point into
  // args and env, which stay alive through fork and exec.
  std::unique_ptr<devtools::BrowserProcess> launch(const std::vector<std::string>& switches) override {
    const std::string browser = find_browser();
    std::vector<std::string> args = {browser, "--remote-debugging-pipe", "--password-store=basic"};
    // The browser's sandbox cannot start as root; for everyone else it stays on.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.insert(args.end(), switches.begin(), switches.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = browser_environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int to_browser[2];
    int from_browser[2];
    // The pipes are close-on-exec so our ends never reach the browser; the child's ends survive
    // because dup2 makes copies without that flag.
    if (::pipe2(to_browser, O_CLOEXEC) != 0) {
      throw BrowserUnavailable(std::string("cannot make the browser's pipe: ") + std::strerror(errno));
    }
    if (::pipe2(from_browser, O_CLOEXEC) != 0) {
      const int saved = errno;
      ::close(to_browser[0]);
      ::close(to_browser[1]);
      throw BrowserUnavailable(std::string("cannot make the browser's pipe: ") + std::strerror(saved));
    }
    int errors[2] = {-1, -1};
    if (::pipe2(errors, O_CLOEXEC) != 0) {
      const int saved = errno;
      for (const int fd : {to_browser[0], to_browser[1], from_browser[0], from_browser[1]}) ::close(fd);
      throw BrowserUnavailable(std::string("cannot make the browser's pipe: ") + std::strerror(saved));
    }
    // The child's ends above 4, so placing them on 2, 3 and 4 never overwrites another one.
    const int child_in = ::fcntl(to_browser[0], F_DUPFD_CLOEXEC, 10);
    const int child_out = ::fcntl(from_browser[1], F_DUPFD_CLOEXEC, 10);
    const int child_err = ::fcntl(errors[1], F_DUPFD_CLOEXEC, 10);
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    ::close(errors[1]);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
      }
      ::dup2(child_err, 2);
      ::dup2(child_in, 3);
      ::dup2(child_out, 4);
      ::close_range(5, ~0U, 0);
      // exec keeps the signal mask, so the browser is started with none blocked.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // Our process dying takes the browser down.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If we died before prctl took effect the signal will never come, so the child quits
      // instead.
      if (::getppid() != parent) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    // fork's errno, kept before the closes below can change it.
    const int saved = errno;
    ::close(child_in);
    ::close(child_out);
    ::close(child_err);
    if (null_fd >= 0) ::close(null_fd);
    if (pid < 0) {
      ::close(to_browser[1]);
      ::close(from_browser[0]);
      ::close(errors[0]);
      throw BrowserUnavailable(std::string("cannot start ") + browser + ": " + std::strerror(saved));
    }
    return std::make_unique<ChildBrowser>(pid, to_browser[1], from_browser[0], errors[0]);
  }
};

// ---- the GLib loop as the GUI loop ------------------------------------------------------------

class GlibGuiHost : public devtools::GuiHost {
 public:
  GlibGuiHost() : loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~GlibGuiHost() override { g_main_loop_unref(loop_); }

  void run() override {
    // Initialised once per process; a failure is remembered and every run throws.
    static const bool gtk_ready = gtk_init_check(nullptr, nullptr) != FALSE;
    if (!gtk_ready) throw std::runtime_error("cannot open the display for the folder dialog");
    // A quit before run skips the loop; the flag is cleared afterwards so the next run blocks
    // again.
    if (!quit_.load()) g_main_loop_run(loop_);
    quit_.store(false);
  }

  void quit() override {
    // Counted so that a pick_folder waiting on another thread notices the quit.
    quits_.fetch_add(1);
    quit_.store(true);
    // Also queued, for a quit that comes just before the loop starts running.
    GMainLoop* loop = g_main_loop_ref(loop_);
    post_to_gtk([loop] {
      g_main_loop_quit(loop);
      g_main_loop_unref(loop);
    }, "[Window]");
  }

  // Queues the dialog's construction with post_to_gtk and waits for the chosen paths, or nullopt
  // on cancel, an empty choice, a closed dialog or a quit.
  std::optional<std::vector<std::string>> pick_folder(const std::string& start_folder) override {
    // Shared by the waiting caller and the dialog; the first finish wins and later ones do
    // nothing.
    struct Answer {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
      std::optional<std::vector<std::string>> value;
      void finish(std::optional<std::vector<std::string>> v) {
        {
          std::lock_guard lock(mutex);
          if (done) return;
          value = std::move(v);
          done = true;
        }
        cv.notify_all();
      }
    };
    // Asked before the loop runs (the page calls as soon as it loads): the dialog is queued and
    // shows once it runs. Only a quit since ends the wait unanswered.
    const unsigned quits = quits_.load();
    auto answer = std::make_shared<Answer>();
    post_to_gtk([answer, start_folder] {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(
          "选择文件夹", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
          GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
      // Start in the nearest existing folder: a missing one makes the chooser show an error.
      std::filesystem::path folder(start_folder);
      std::error_code ec;
      // Climbs until a folder exists: /a/b/missing becomes /a/b when that exists. The root is its
      // own parent, which ends the climb; a bare relative name climbs to an empty path and sets no
      // folder.
      while (!folder.empty() && !std::filesystem::is_directory(folder, ec) &&
             folder != folder.parent_path()) {
        folder = folder.parent_path();
      }
      if (!folder.empty()) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
      }
      // Owned by the dialog's data; its destroy function answers nullopt, so a dialog destroyed
      // unanswered still ends the wait.
      auto* holder = new std::shared_ptr<Answer>(answer);
      g_object_set_data_full(G_OBJECT(dialog), "kestrune-answer", holder, [](gpointer p) {
        auto* held = static_cast<std::shared_ptr<Answer>*>(p);
        (*held)->finish(std::nullopt);  // no effect when already answered
        delete held;
      });
      // The '+' turns the captureless lambda into a function pointer for G_CALLBACK. Every
      // response, a closed window included, finishes the answer; only accept with at least one
      // path gives a value.
      g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto& held = *static_cast<std::shared_ptr<Answer>*>(data);
        std::optional<std::vector<std::string>> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          std::vector<std::string> paths;
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          for (GSList* item = files; item != nullptr; item = item->next) {
            paths.emplace_back(static_cast<char*>(item->data));
            g_free(item->data);
          }
          g_slist_free(files);
          if (!paths.empty()) chosen = std::move(paths);
        }
        held->finish(std::move(chosen));
        // Runs the data's destroy function, whose finish is then a no-op.
        gtk_widget_destroy(GTK_WIDGET(d));
      }), holder);
      gtk_window_present(GTK_WINDOW(dialog));
    }, "[Window]");
    // The user takes as long as they like; only the loop ending ends the wait early.
    std::unique_lock lock(answer->mutex);
    // wait_for returns false after 200 ms without an answer; each time, the quit count is compared
    // with the one taken before queueing.
    while (!answer->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return answer->done; })) {
      if (quits_.load() != quits) return std::nullopt;
    }
    return answer->value;
  }

 private:
  GMainLoop* const loop_;
  std::atomic<bool> quit_{false};
  std::atomic<unsigned> quits_{0};
};

}  // namespace

std::shared_ptr<devtools::BrowserLauncher> make_chromium_launcher() {
  return std::make_shared<ChromiumLauncher>();
}

std::shared_ptr<devtools::GuiHost> make_glib_gui_host() { return std::make_shared<GlibGuiHost>(); }

// Weak: the program has no WebKitGTK code of its own and loads it as a module; tests and
// benchmarks link it in.
std::shared_ptr<WebViewFacility> make_webkit_webview() __attribute__((weak));

// Only the exact value chromium picks the devtools view; any other value, or none, loads
// WebKitGTK.
std::shared_ptr<WebViewFacility> make_webview_from_environment() {
  const char* engine = std::getenv("TALLOWIN_WEB_ENGINE");
  if (engine != nullptr && std::string(engine) == "chromium") {
    return devtools::make_devtools_webview(make_chromium_launcher(), make_glib_gui_host());
  }
  return load_webkit_webview();
}

// Returns nullptr, after a console line, when the module or its entry cannot be found. A weak
// function that is not linked in has a null address.
std::shared_ptr<WebViewFacility> load_webkit_webview() {
  // Linked in (tests, benchmarks): no module to load.
  if (&make_webkit_webview != nullptr) return make_webkit_webview();
  const std::string path = executable_folder() + "/" + kWebkitModuleName;
  // Kept loaded for the rest of the process: the facility's code and threads live in it.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves every symbol at load, so a module missing one fails here, with dlerror's
  // text or else the path in the message.
  if (module == nullptr) {
    const char* why = dlerror();
    console_line(std::string("[Window] cannot load the WebKitGTK window: ") + (why ? why : path));
    return nullptr;
  }
  auto* make = reinterpret_cast<MakeWebkitModuleFn*>(dlsym(module, kWebkitModuleEntry));
  if (make == nullptr) {
    console_line("[Window] cannot load the WebKitGTK window: " + path + " has no " + kWebkitModuleEntry);
    return nullptr;
  }
  std::shared_ptr<WebViewFacility> facility;
  // The entry fills the shared_ptr passed to it; if it leaves it empty, nullptr is returned.
  make(&facility);
  return facility;
}

}  // namespace desktop_client::platform::linux_impl
