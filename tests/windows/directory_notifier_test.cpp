/*
 * Exercises the Windows directory notifier on real temporary folders. Most tests build a Watching,
 * which schedules one recording handler on a folder and starts the notifier, and which stops and
 * joins it when it goes out of scope. Each test then creates, moves or deletes files, and reduces
 * the recorded create events to a count per path. A missed file and a file delivered twice
 * therefore both break the equality with once_each. Folder events are checked separately from file
 * events, and loss or return of the watched root is read from the handler's root log.
 */
#include "desktop_client/platform/windows/directory_notifier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <functional>
#include <thread>

#include "support/support.hpp"
#include "windows_test_support.hpp"

namespace {

using desktop_client::platform::FileCreatedEvent;
using desktop_client::platform::windows_impl::DirectoryNotifier;
using desktop_client::platform::windows_impl::to_utf8;
using namespace std::chrono_literals;

// Upper bound shared by every wait on the handler and by the overflow test's gate.
constexpr auto EVENT_WAIT = 10s;

std::map<std::string, int> file_counts(const std::vector<FileCreatedEvent>& events) {
  std::map<std::string, int> counts;
  for (const auto& e : events) {
    if (!e.is_directory) ++counts[e.src_path];
  }
  return counts;
}

// A set, so repeated events for one folder collapse; only which folders were reported is compared.
std::set<std::string> folder_events(const std::vector<FileCreatedEvent>& events) {
  std::set<std::string> folders;
  for (const auto& e : events) {
    if (e.is_directory) folders.insert(e.src_path);
  }
  return folders;
}

// The notifier and handler are built before the constructor body runs. It then schedules before
// starting, because the last test shows that schedule on a started notifier throws
// std::logic_error.
struct Watching {
  explicit Watching(const std::wstring& folder, unsigned long buffer = DirectoryNotifier::DEFAULT_BUFFER_BYTES,
                    bool recursive = true)
      : notifier(buffer), handler(std::make_shared<wintest::RecordingHandler>()) {
    notifier.schedule(handler, to_utf8(folder), recursive);
    notifier.start();
  }
  // Stop comes first so the watch thread can end. Join is given 5, the same five-second bound the
  // last test checks.
  ~Watching() {
    notifier.stop();
    notifier.join(5);
  }
  // Waits until every expected file was delivered, then a little longer for duplicates.
  std::map<std::string, int> files_once_settled(const std::set<std::string>& expected) {
    // The predicate holds once every expected path has at least one event. Unexpected or repeated
    // paths do not hold up the wait; the count comparison catches them afterwards.
    handler->wait_until(
        [&](const auto& events) {
          const auto counts = file_counts(events);
          for (const auto& path : expected) {
            if (!counts.count(path)) return false;
          }
          return true;
        },
        EVENT_WAIT);
    // The pause gives a late duplicate time to land before the final counts are taken.
    std::this_thread::sleep_for(300ms);
    return file_counts(handler->events());
  }
  DirectoryNotifier notifier;
  std::shared_ptr<wintest::RecordingHandler> handler;
};

// Expected result: every path mapped to a count of 1.
std::map<std::string, int> once_each(const std::set<std::string>& paths) {
  std::map<std::string, int> counts;
  for (const auto& p : paths) counts[p] = 1;
  return counts;
}

TEST(DirectoryNotifier, NewFilesAtTopAndInNewSubfoldersArriveOnceEach) {
  wintest::TempFolder temp;
  const std::wstring root = temp.path().wstring();
  Watching watching(root);

  wintest::write_file(root + L"\\top.pdf");
  // A folder made with its files (and a folder inside it) in one burst.
  wintest::make_folder(root + L"\\burst");
  wintest::write_file(root + L"\\burst\\a.txt");
  wintest::write_file(root + L"\\burst\\b.txt");
  wintest::make_folder(root + L"\\burst\\inner");
  wintest::write_file(root + L"\\burst\\inner\\c.txt");

  const std::string r = to_utf8(root);
  const std::set<std::string> expected{r + "\\top.pdf", r + "\\burst\\a.txt", r + "\\burst\\b.txt",
                                       r + "\\burst\\inner\\c.txt"};
  EXPECT_EQ(watching.files_once_settled(expected), once_each(expected));
  EXPECT_EQ(folder_events(watching.handler->events()),
            (std::set<std::string>{r + "\\burst", r + "\\burst\\inner"}));
}

// The moved-in folder must show up through its file arrived\moved.txt. The rename of old.tmp to
// renamed.pdf must produce no file event. marker.txt is written last, so a stray renamed.pdf event
// is counted before the comparison.
TEST(DirectoryNotifier, FolderMovedInIsListedAndRenamesInsideReportNothing) {
  wintest::TempFolder temp;
  const std::wstring root = temp.path().wstring() + L"\\watched";
  const std::wstring outside = temp.path().wstring() + L"\\outside";
  wintest::make_folder(root);
  wintest::make_folder(outside);
  wintest::write_file(outside + L"\\moved.txt");
  wintest::write_file(root + L"\\old.tmp");
  Watching watching(root);

  ASSERT_TRUE(::MoveFileW(outside.c_str(), (root + L"\\arrived").c_str()));
  ASSERT_TRUE(::MoveFileW((root + L"\\old.tmp").c_str(), (root + L"\\renamed.pdf").c_str()));
  wintest::write_file(root + L"\\marker.txt");

  const std::string r = to_utf8(root);
  const std::set<std::string> expected{r + "\\arrived\\moved.txt", r + "\\marker.txt"};
  EXPECT_EQ(watching.files_once_settled(expected), once_each(expected));
}

TEST(DirectoryNotifier, OverflowIsRescannedWithoutLosingOrRepeatingFiles) {
  wintest::TempFolder temp;
  const std::wstring root = temp.path().wstring();
  testsupport::CapturedStdout console;
  // The smallest buffer: a few dozen names overflow it while the first event is handled.
  Watching watching(root, 1024);
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool open = false;
  // The gate holds the handler inside its first delivery, so the 300 writes below pile up while
  // the notifier is held up. The wait also ends after EVENT_WAIT, so a missed notify cannot block
  // forever.
  watching.handler->set_gate([&] {
    std::unique_lock<std::mutex> lock(gate_mutex);
    gate_changed.wait_for(lock, EVENT_WAIT, [&] { return open; });
  });

  const std::string r = to_utf8(root);
  std::set<std::string> expected{r + "\\first.txt"};
  wintest::write_file(root + L"\\first.txt");
  // Waiting for first.txt ensures the handler is already stuck in the gate before the burst
  // starts.
  watching.handler->wait_until([](const auto& events) { return !events.empty(); }, EVENT_WAIT);
  for (int i = 0; i < 300; ++i) {
    const std::wstring name = L"file-with-a-rather-long-name-" + std::to_wstring(i) + L".txt";
    wintest::write_file(root + L"\\" + name);
    expected.insert(r + "\\" + to_utf8(name));
  }
  {
    // open is set under the mutex before notify_all, so the gate's predicate cannot miss the
    // change.
    std::lock_guard<std::mutex> lock(gate_mutex);
    open = true;
  }
  gate_changed.notify_all();
  EXPECT_EQ(watching.files_once_settled(expected), once_each(expected));
  // The buffer did overflow: the files came from the rescan.
  const auto lines = console.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[FileWatcher] 文件事件过多，正在重新扫描监控目录"), lines.end());
}

TEST(DirectoryNotifier, LongPathsAndChineseNames) {
  wintest::TempFolder temp;
  std::wstring root = temp.path().wstring() + L"\\监控目录";
  wintest::make_folder(root);
  // Deeper than MAX_PATH before the watch starts, and a new deep folder after it.
  std::wstring deep = root;
  // Six levels of 40 letters each add 246 characters to root, pushing deep past MAX_PATH (260)
  // before watching begins.
  for (int i = 0; i < 6; ++i) {
    deep += L"\\" + std::wstring(40, static_cast<wchar_t>(L'a' + i));
    wintest::make_folder(deep);
  }
  Watching watching(root);

  wintest::write_file(root + L"\\报告.pdf");
  const std::wstring fresh = root + L"\\新文件夹-" + std::wstring(200, L'x');
  wintest::make_folder(fresh);
  wintest::write_file(fresh + L"\\发票.pdf");

  const std::string r = to_utf8(root);
  const std::set<std::string> expected{r + "\\报告.pdf", to_utf8(fresh) + "\\发票.pdf"};
  // This check holds the test to a path that really is over MAX_PATH. It compares fresh's UTF-8
  // length plus room for the file name against the limit.
  EXPECT_GT(to_utf8(fresh).size() + 10, static_cast<std::size_t>(MAX_PATH));
  EXPECT_EQ(watching.files_once_settled(expected), once_each(expected));
}

TEST(DirectoryNotifier, FilesInSubfoldersThatExistedBeforeTheStart) {
  if (wintest::under_wine()) {
    GTEST_SKIP() << "wine's recursive watch misses files in folders that existed before it began";
  }
  wintest::TempFolder temp;
  const std::wstring root = temp.path().wstring();
  wintest::make_folder(root + L"\\existing");
  Watching watching(root);
  wintest::write_file(root + L"\\existing\\late.txt");
  const std::set<std::string> expected{to_utf8(root) + "\\existing\\late.txt"};
  EXPECT_EQ(watching.files_once_settled(expected), once_each(expected));
}

// The notifier is not recursive, so inside.txt must never be counted. It is written before
// top.txt, so any stray event for it arrives before the wait ends.
TEST(DirectoryNotifier, NonRecursiveWatchIgnoresSubfolders) {
  wintest::TempFolder temp;
  const std::wstring root = temp.path().wstring();
  Watching watching(root, DirectoryNotifier::DEFAULT_BUFFER_BYTES, false);
  wintest::make_folder(root + L"\\sub");
  wintest::write_file(root + L"\\sub\\inside.txt");
  wintest::write_file(root + L"\\top.txt");
  const std::set<std::string> expected{to_utf8(root) + "\\top.txt"};
  EXPECT_EQ(watching.files_once_settled(expected), once_each(expected));
}

TEST(DirectoryNotifier, ScheduledFolderDeletedOrMovedAwayIsWatchedAgainWhenBack) {
  struct Case {
    const char* name;
    std::function<void(const std::wstring& root, const std::wstring& aside)> lose, bring_back;
  };
  // Each case takes the watched root away and brings it back, either by deleting and recreating it
  // or by moving it aside and back.
  const Case cases[] = {
      {"deleted",
       [](const std::wstring& root, const std::wstring&) {
         ASSERT_TRUE(::DeleteFileW((root + L"\\old.txt").c_str()));
         ASSERT_TRUE(::RemoveDirectoryW(root.c_str()));
       },
       [](const std::wstring& root, const std::wstring&) { wintest::make_folder(root); }},
      {"moved away",
       [](const std::wstring& root, const std::wstring& aside) { ASSERT_TRUE(::MoveFileW(root.c_str(), aside.c_str())); },
       [](const std::wstring& root, const std::wstring& aside) { ASSERT_TRUE(::MoveFileW(aside.c_str(), root.c_str())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (wintest::under_wine() && std::string(c.name) == "deleted") {
      // Wine keeps a deleted folder, not marked as pending deletion, until its last handle
      // closes; Windows takes the name away (or refuses access to it) at once.
      continue;
    }
    wintest::TempFolder temp;
    const std::wstring root = temp.path().wstring() + L"\\监控";
    const std::wstring aside = temp.path().wstring() + L"\\aside";
    wintest::make_folder(root);
    wintest::write_file(root + L"\\old.txt");
    Watching watching(root);
    const std::string r = to_utf8(root);

    c.lose(root, aside);
    // After the loss, the root log must hold exactly one "removed" entry for r. After the return,
    // it must hold that entry followed by "restored".
    EXPECT_EQ(watching.handler->wait_for_roots(1, EVENT_WAIT), (std::vector<std::string>{"removed " + r}));
    c.bring_back(root, aside);
    EXPECT_EQ(watching.handler->wait_for_roots(2, EVENT_WAIT),
              (std::vector<std::string>{"removed " + r, "restored " + r}));
    // In the moved-away case, old.txt comes back with the folder, but it must not be reported;
    // only new.txt is expected.
    wintest::write_file(root + L"\\new.txt");
    // What was in the folder when it came back is not new; what comes after is.
    const std::set<std::string> expected{r + "\\new.txt"};
    EXPECT_EQ(watching.files_once_settled(expected), once_each(expected));
  }
}

TEST(DirectoryNotifier, StopEndsTheThreadPromptlyAndJoinRules) {
  wintest::TempFolder temp;
  // Joining a notifier that was never started is refused with JoinRefused rather than returning
  // false.
  DirectoryNotifier never_started;
  EXPECT_THROW(never_started.join(1), desktop_client::platform::JoinRefused);

  DirectoryNotifier notifier;
  notifier.schedule(std::make_shared<wintest::RecordingHandler>(), temp.utf8(), true);
  // Scheduling a folder that does not exist is accepted, and start still succeeds with it.
  notifier.schedule(std::make_shared<wintest::RecordingHandler>(), temp.utf8() + "\\missing", true);
  notifier.start();
  EXPECT_THROW(notifier.schedule(std::make_shared<wintest::RecordingHandler>(), temp.utf8(), true),
               std::logic_error);
  const auto before = std::chrono::steady_clock::now();
  notifier.stop();
  // join returns true once the thread has ended, and the elapsed-time check requires stop to take
  // effect within five seconds.
  EXPECT_TRUE(notifier.join(5));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // The folder is no longer held open: it can be removed.
  EXPECT_TRUE(::RemoveDirectoryW(temp.path().wstring().c_str()));
  ::CreateDirectoryW(temp.path().wstring().c_str(), nullptr);
}

}  // namespace
