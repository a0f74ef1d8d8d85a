// The system's watch limit, met for real: a child run of this program enters a user namespace
// of its own, where the inotify watch limit can be lowered without touching the machine's.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/platform/linux/inotify_notifier.hpp"
#include "support/support.hpp"

// Copied entry by entry into the child's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using desktop_client::platform::ChangeHandler;
using desktop_client::platform::FileCreatedEvent;
using desktop_client::platform::linux_impl::InotifyNotifier;

// Set only in the child run; each test checks it to decide which role it plays.
constexpr const char* CHILD_VARIABLE = "TALLOWIN_WATCH_LIMIT_CHILD";
// The exact line the notifier must print, once, when the system limit is met.
const std::string LIMIT_LINE =
    "[FileWatcher] 已达到系统的目录监控数量上限 (fs.inotify.max_user_watches)，部分子目录未被监控";

// Closes before checking the stream, so a write that the file refuses still shows up as false.
bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Collects created paths under a mutex, because the notifier calls it from its own thread while
// the test reads.
class Names : public ChangeHandler {
 public:
  void on_created(const FileCreatedEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.insert(event.src_path);
  }
  std::set<std::string> paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

// Runs only as the child: three watches allowed, five folders to watch.
TEST(WatchLimitChild, Run) {
  if (std::getenv(CHILD_VARIABLE) == nullptr) GTEST_SKIP() << "runs only as a child";
  // The ids are read before unshare, because inside the new namespace they show as unmapped until
  // the maps are written.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER) != 0) GTEST_SKIP() << "NO_USER_NAMESPACE";
  // Denying setgroups must come before writing gid_map. Root inside the namespace maps to the
  // caller's own ids, and the watch limit is then lowered to 3 for this namespace only. Any
  // failure prints NO_USER_NAMESPACE, which the parent looks for.
  if (!write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
      !write_text("/proc/sys/user/max_inotify_watches", "3")) {
    GTEST_SKIP() << "NO_USER_NAMESPACE";
  }

  testsupport::TempDir dir;
  // The top folder plus four subfolders make five folders to watch against three allowed watches.
  for (const char* name : {"a", "b", "c", "d"}) fs::create_directory(dir / name);
  auto names = std::make_shared<Names>();
  testsupport::CapturedStdout out;
  InotifyNotifier notifier;
  notifier.schedule(names, dir.str(), true);
  ASSERT_NO_THROW(notifier.start());
  fs::create_directory(dir / "e");  // meets the limit again: no second line
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Writes a new file into each of the six folders; only the watched ones should report it.
  for (const char* folder : {".", "a", "b", "c", "d", "e"}) {
    std::ofstream(dir.path() / folder / "new.pdf") << 'x';
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  notifier.stop();
  EXPECT_TRUE(notifier.join(5));

  const auto lines = out.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), LIMIT_LINE), 1);
  // The raw system error text must not leak into the output.
  for (const auto& line : lines) EXPECT_EQ(line.find("No space"), std::string::npos) << line;
  // The top folder and two subfolders got the three watches; their files still arrive.
  const auto seen = names->paths();
  EXPECT_TRUE(seen.count(dir.str() + "/new.pdf"));
  EXPECT_TRUE(seen.count(dir.str() + "/e"));
  std::size_t files = 0;
  // Counts only paths ending in /new.pdf, which must come from exactly the three watched folders.
  for (const auto& path : seen) files += path.size() > 8 && path.ends_with("/new.pdf");
  EXPECT_EQ(files, 3u);
}

TEST(WatchLimit, ReportedOnceAsTheLimitAndWatchingGoesOn) {
  if (std::getenv(CHILD_VARIABLE) != nullptr) GTEST_SKIP() << "this is the child";
  testsupport::TempDir dir;
  const std::string output = (dir / "child.out").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes to a fresh file, and stderr is duplicated onto it, so one file holds
  // everything.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string filter = "--gtest_filter=WatchLimitChild.Run";
  // Reruns this same binary, filtered to the child test, with the marker variable added to a copy
  // of the environment.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
  env_texts.push_back(std::string(CHILD_VARIABLE) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  int status = 0;
  // Polls for up to 30 seconds. A child that is still running then is killed and reaped before the
  // test fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the child run did not end";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string text = testsupport::read_file(output);
  // The child's skip marker turns into a skip here, instead of a failure.
  if (text.find("NO_USER_NAMESPACE") != std::string::npos) {
    GTEST_SKIP() << "user namespaces are not available here";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  // The child must have passed its one test and skipped nothing.
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
  EXPECT_EQ(text.find("SKIPPED"), std::string::npos) << text;
}

}  // namespace
