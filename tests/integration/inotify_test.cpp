/*
 * Exercises the inotify notifier on real temporary folders, then the whole FileWatcher built on
 * it. Each InotifyTest schedules a shared Recorder on one folder and starts the notifier. It then
 * changes the file system and uses settle to wait for the expected number of creation events
 * before comparing each path's kind and count. Recorder hooks run inside delivery, so tests use
 * them to block the delivery thread, which overflows the queue or makes join time out, or to call
 * join from that thread. TearDown stops and drops the notifier, and tests whose hooks capture
 * locals call finish themselves before those locals die.
 */
#include "desktop_client/platform/linux/inotify_notifier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/core/file_watcher.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_client::core::AppConfig;
using desktop_client::core::ConfigManager;
using desktop_client::core::FileWatcher;
using desktop_client::core::NotificationManager;
using desktop_client::platform::ChangeHandler;
using desktop_client::platform::FileCreatedEvent;
using desktop_client::platform::JoinRefused;
using desktop_client::platform::linux_impl::InotifyNotifier;
using desktop_client::platform::linux_impl::inotify_notifier_factory;
using testsupport::CapturedStdout;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so timing checks are not disturbed by wall-clock changes.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void touch(const fs::path& path, const std::string& content = "") {
  // The default truncating mode creates the file or empties an existing one. The temporary stream
  // closes at the end of the statement, so the content is written before the next call.
  std::ofstream(path, std::ios::binary) << content;
}

// Records every event it is given; a test may add a hook that runs inside the delivery.
class Recorder : public ChangeHandler {
 public:
  void on_created(const FileCreatedEvent& event) override {
    // The hook is copied out under the lock and called without it. A hook that blocks on a test's
    // gate, or calls into the notifier, therefore never holds mutex_, and count and wait_for_count
    // stay usable from the test thread. The event is stored only after the hook returns, so a
    // blocked hook also holds back the count.
    std::function<void(const FileCreatedEvent&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(event);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    // changed_ is shared with the root notices, so every waiter wakes and rechecks its own
    // predicate.
    changed_.notify_all();
  }

  void on_root_removed(const std::string& folder) override { note_root("removed " + folder); }
  void on_root_restored(const std::string& folder) override { note_root("restored " + folder); }

  // "removed <folder>" and "restored <folder>", in order.
  std::vector<std::string> root_news() {
    std::lock_guard<std::mutex> lock(mutex_);
    return root_news_;
  }
  // Returns true once at least n root notices have arrived, or false when the timeout passes
  // first.
  bool wait_for_root_news(std::size_t n, double timeout_seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                             [&] { return root_news_.size() >= n; });
  }

  void set_hook(std::function<void(const FileCreatedEvent&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

  // Path -> (is_directory, times reported).
  std::map<std::string, std::pair<bool, int>> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, std::pair<bool, int>> out;
    for (const auto& e : events_) {
      // Repeated reports of one path add to its count; the kind is taken from the last report.
      auto& entry = out[e.src_path];
      entry.first = e.is_directory;
      ++entry.second;
    }
    return out;
  }

  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }

  // The predicate is rechecked after each wake, so spurious wakeups are harmless; the result is
  // false only on timeout.
  bool wait_for_count(std::size_t n, double timeout_seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                             [&] { return events_.size() >= n; });
  }

  // Waits for n events, then a little longer to catch any that should not come.
  void settle(std::size_t n, double timeout_seconds = 10) {
    EXPECT_TRUE(wait_for_count(n, timeout_seconds)) << "got " << count() << " of " << n;
    // The extra 300 ms lets unwanted events, such as duplicates, arrive so that the comparison
    // which follows catches them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Shared by both root callbacks so that removal and restoration notices keep their arrival
  // order.
  void note_root(const std::string& news) {
    std::lock_guard<std::mutex> lock(mutex_);
    root_news_.push_back(news);
    changed_.notify_all();
  }

  std::vector<FileCreatedEvent> events_;
  std::vector<std::string> root_news_;
  std::function<void(const FileCreatedEvent&)> hook_;
};

class InotifyTest : public ::testing::Test {
 protected:
  void start(const std::string& folder) {
    // Each call makes a fresh notifier. Because the recorder is a shared pointer held by the
    // fixture, it outlives a notifier whose thread is still delivering when the notifier is
    // dropped.
    notifier_ = std::make_unique<InotifyNotifier>();
    notifier_->schedule(recorder_, folder, true);
    notifier_->start();
  }
  void TearDown() override { finish(); }
  // Stops and drops the notifier; tests whose hooks use their own locals call it at their end.
  void finish() {
    // Safe to call twice, since notifier_ is reset. JoinRefused is swallowed so TearDown never
    // fails, and a join that times out after 5 s still lets reset drop the notifier.
    if (notifier_) {
      notifier_->stop();
      try {
        notifier_->join(5);
      } catch (const JoinRefused&) {
      }
      notifier_.reset();
    }
  }
  // Built as a plain string with "/" because events carry src_path strings that are compared
  // directly.
  std::string at(const std::string& relative) { return dir_.str() + "/" + relative; }

  using Seen = std::map<std::string, std::pair<bool, int>>;
  Seen files(std::initializer_list<std::string> names) {
    Seen out;
    // Each name is expected once as a file; tests add folder entries by hand.
    for (const auto& n : names) out[at(n)] = {false, 1};
    return out;
  }

  TempDir dir_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::unique_ptr<InotifyNotifier> notifier_;
};

TEST_F(InotifyTest, CreationsAreReportedOnceWithTheirKindAndOldEntriesNot) {
  touch(dir_ / "old.pdf");
  fs::create_directory(dir_ / "old");
  // old.pdf and old exist before start, so neither is reported. old is still watched, so inner.txt
  // counts, and deleting old.pdf reports nothing, which leaves exactly three events.
  start(dir_.str());
  touch(dir_ / "new.pdf", "x");
  touch(dir_ / "old" / "inner.txt");
  fs::create_directory(dir_ / "folder");
  fs::remove(dir_ / "old.pdf");
  recorder_->settle(3);
  Seen expected = files({"new.pdf", "old/inner.txt"});
  expected[at("folder")] = {true, 1};
  EXPECT_EQ(recorder_->seen(), expected);
}

TEST_F(InotifyTest, FilesInFoldersMadeAllAtOnceAreAllReported) {
  start(dir_.str());
  Seen expected;
  // Files made right after mkdir -p race the watches of the new folders; the listing after
  // each watch finds what the events missed, and nothing comes twice.
  for (int round = 0; round < 20; ++round) {
    const std::string top = "r" + std::to_string(round);
    fs::create_directories(dir_ / top / "b" / "c");
    for (const std::string& folder : {top, top + "/b", top + "/b/c"}) {
      expected[at(folder)] = {true, 1};
      for (int i = 0; i < 5; ++i) {
        const std::string file = folder + "/f" + std::to_string(i) + ".pdf";
        touch(dir_ / file, "data");
        expected[at(file)] = {false, 1};
      }
    }
  }
  // 20 rounds × 3 folders × (1 folder + 5 files) gives 360 expected entries, each reported once.
  recorder_->settle(expected.size());
  EXPECT_EQ(recorder_->seen(), expected);
}

TEST_F(InotifyTest, RenamesReportNothingAndRenamedFoldersKeepTheirPaths) {
  touch(dir_ / "draft.tmp", "x");
  fs::create_directories(dir_ / "e" / "g" / "h");
  fs::create_directory(dir_ / "m");
  start(dir_.str());
  // Each creation is waited for: a path is built when its event is handled, so a rename that
  // is already done by then shows in it.
  fs::rename(dir_ / "draft.tmp", dir_ / "draft.pdf");
  // Both renames happen before any creation, so the watches must follow moved folders. one.pdf is
  // then reported under k, and two.pdf under m/g2/h.
  fs::rename(dir_ / "e", dir_ / "k");
  fs::rename(dir_ / "k" / "g", dir_ / "m" / "g2");
  touch(dir_ / "k" / "one.pdf");
  ASSERT_TRUE(recorder_->wait_for_count(1, 5));
  touch(dir_ / "m" / "g2" / "h" / "two.pdf");
  ASSERT_TRUE(recorder_->wait_for_count(2, 5));
  // Moving m with its watched subtree into k changes the prefix again, so three.pdf appears under
  // k/m/g2.
  fs::rename(dir_ / "m", dir_ / "k" / "m");
  touch(dir_ / "k" / "m" / "g2" / "three.pdf");
  recorder_->settle(3);
  EXPECT_EQ(recorder_->seen(), files({"k/one.pdf", "m/g2/h/two.pdf", "k/m/g2/three.pdf"}));
}

TEST_F(InotifyTest, MovingInCountsAsCreationAndMovingOutEndsWatching) {
  TempDir outside;
  touch(outside / "in.pdf", "x");
  fs::create_directories(outside / "p" / "q");
  touch(outside / "p" / "1.pdf");
  touch(outside / "p" / "q" / "2.pdf");
  fs::create_directory(dir_ / "leaving");
  start(dir_.str());
  // A file and a folder tree moved in count as creations, the tree's existing entries included.
  fs::rename(outside / "in.pdf", dir_ / "in.pdf");
  fs::rename(outside / "p", dir_ / "p");
  fs::rename(dir_ / "leaving", outside / "left");
  // Gives the notifier time to handle the move-out before a file is written in the folder that
  // left.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  touch(outside / "left" / "unseen.pdf");
  touch(dir_ / "p" / "q" / "3.pdf");
  // Six events: in.pdf, p, p/q, 1.pdf and 2.pdf moved in, plus 3.pdf; unseen.pdf must not be among
  // them.
  recorder_->settle(6);
  Seen expected = files({"in.pdf", "p/1.pdf", "p/q/2.pdf", "p/q/3.pdf"});
  expected[at("p")] = {true, 1};
  expected[at("p/q")] = {true, 1};
  EXPECT_EQ(recorder_->seen(), expected);
}

TEST_F(InotifyTest, DeletedAndRemadeNamesAreReportedAgain) {
  start(dir_.str());
  touch(dir_ / "a.pdf");
  // Each first creation is confirmed before its removal, so the second creation under the same
  // name is a separate event.
  ASSERT_TRUE(recorder_->wait_for_count(1, 5));
  fs::remove(dir_ / "a.pdf");
  fs::create_directory(dir_ / "d");
  ASSERT_TRUE(recorder_->wait_for_count(2, 5));
  fs::remove(dir_ / "d");
  touch(dir_ / "a.pdf");
  fs::create_directory(dir_ / "d");
  touch(dir_ / "d" / "x.pdf");
  // Five events: a.pdf twice, d twice and d/x.pdf once.
  recorder_->settle(5);
  Seen expected = files({"d/x.pdf"});
  expected[at("a.pdf")] = {false, 2};
  expected[at("d")] = {true, 2};
  EXPECT_EQ(recorder_->seen(), expected);
}

TEST_F(InotifyTest, OverflowRescanReportsWhatTheQueueLost) {
  int limit = 16384;
  // The kernel's queue limit is read, keeping 16384 if the file cannot be read. A limit above
  // 100000 would make the test too slow.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit > 100000) GTEST_SKIP() << "event queue too large to overflow quickly";
  // Writing 2000 more files than the queue can hold forces an overflow; with a limit of 16384 that
  // is 18384 files.
  const int total = limit + 2000;
  std::mutex gate;
  // The test holds the gate, so the hook stalls the delivery thread on its first event while the
  // files pile up in the kernel queue.
  std::unique_lock<std::mutex> hold(gate);
  recorder_->set_hook([&](const FileCreatedEvent&) { std::lock_guard<std::mutex> wait(gate); });
  CapturedStdout out;
  start(dir_.str());
  fs::create_directory(dir_ / "many");  // the delivery thread blocks on this one
  ASSERT_TRUE(std::filesystem::exists(dir_ / "many"));
  // Gives the notifier time to watch many and start delivering its event before the flood begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < total; ++i) touch(dir_ / "many" / ("f" + std::to_string(i)));
  hold.unlock();
  // Every file plus the many folder must arrive once, despite the lost events and the rescan; 60 s
  // allows for the large count.
  recorder_->settle(static_cast<std::size_t>(total) + 1, 60);
  const auto seen = recorder_->seen();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(total) + 1);
  int repeated = 0;
  for (const auto& [path, entry] : seen) repeated += entry.second > 1;
  EXPECT_EQ(repeated, 0);
  const auto lines = out.lines();
  // The overflow must be logged exactly once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[FileWatcher] 文件事件过多，正在重新扫描监控目录"),
            1);
  // Called here because the hook captures gate by reference, and gate must not be destroyed while
  // the notifier can still call the hook.
  finish();
}

TEST_F(InotifyTest, ScheduledFolderThatGoesAwayIsWatchedAgainWhenItComesBack) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& root)> remove;
    std::function<void(const fs::path& root)> bring_back;
  };
  const std::vector<Case> cases{
      {"deleted and made again", [](const fs::path& root) { fs::remove_all(root); },
       [](const fs::path& root) { fs::create_directory(root); }},
      {"renamed away and back",
       [](const fs::path& root) { fs::rename(root, root.parent_path() / "elsewhere"); },
       [](const fs::path& root) { fs::rename(root.parent_path() / "elsewhere", root); }},
      {"its parent deleted too, then both made again",
       [](const fs::path& root) { fs::remove_all(root.parent_path()); },
       [](const fs::path& root) { fs::create_directories(root); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh recorder makes each case's notices and events start empty.
    recorder_ = std::make_shared<Recorder>();
    // Clears the previous case's tree, so every case starts from the same parent and root.
    fs::remove_all(dir_ / "p");
    const fs::path root = dir_ / "p" / "w";
    fs::create_directories(root);
    touch(root / "old.pdf");
    // The scheduled root sits one level down, so the third case can delete its parent as well.
    start(root.string());
    c.remove(root);
    ASSERT_TRUE(recorder_->wait_for_root_news(1, 5));
    c.bring_back(root);
    ASSERT_TRUE(recorder_->wait_for_root_news(2, 5));
    EXPECT_EQ(recorder_->root_news(),
              (std::vector<std::string>{"removed " + root.string(), "restored " + root.string()}));
    // What was there when it came back is old; what appears afterwards is new, also below.
    touch(root / "new.pdf");
    fs::create_directory(root / "sub");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    touch(root / "sub" / "deeper.pdf");
    // Three events are expected. old.pdf, which survives the rename case, must not be reported.
    recorder_->settle(3);
    EXPECT_EQ(recorder_->seen(), (Seen{{(root / "new.pdf").string(), {false, 1}},
                                       {(root / "sub").string(), {true, 1}},
                                       {(root / "sub" / "deeper.pdf").string(), {false, 1}}}));
    // Each case ends its notifier before the next one replaces notifier_ and recorder_.
    finish();
  }
}

TEST_F(InotifyTest, ScheduledFileIsIgnored) {
  touch(dir_ / "file.pdf");
  // Scheduling a file instead of a folder gives no events, not even for a sibling in its folder.
  start((dir_ / "file.pdf").string());
  touch(dir_ / "beside.pdf");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(recorder_->count(), 0u);
}

TEST_F(InotifyTest, StopAndJoin) {
  InotifyNotifier unstarted;
  // A notifier that was never started refuses join.
  EXPECT_THROW(unstarted.join(1), JoinRefused);

  std::mutex mutex;
  bool self_join_refused = false;
  // The hook runs on the delivery thread, and a join from there is refused rather than waiting on
  // itself. The mutex guards the flag that this thread writes and the test reads.
  recorder_->set_hook([&](const FileCreatedEvent&) {
    try {
      notifier_->join(1);
    } catch (const JoinRefused&) {
      std::lock_guard<std::mutex> lock(mutex);
      self_join_refused = true;
    }
  });
  start(dir_.str());
  touch(dir_ / "a.pdf");
  ASSERT_TRUE(recorder_->wait_for_count(1, 5));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(self_join_refused);
  }
  const auto start_stop = Clock::now();
  // stop only signals, so it must return within 100 ms, and join must end the thread within 1 s in
  // total.
  notifier_->stop();
  EXPECT_LT(seconds_since(start_stop), 0.1);
  EXPECT_TRUE(notifier_->join(5));
  EXPECT_LT(seconds_since(start_stop), 1.0);
  // A second join on an already finished notifier still returns true.
  EXPECT_TRUE(notifier_->join(5));
  finish();
}

TEST_F(InotifyTest, BusyNotifierCanBeForgotten) {
  // Join times out while an event is being handled; dropping the notifier then returns at
  // once and the handling finishes on its own thread.
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  recorder_->set_hook([&](const FileCreatedEvent&) { std::lock_guard<std::mutex> wait(gate); });
  start(dir_.str());
  touch(dir_ / "a.pdf");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  notifier_->stop();
  // The hook is blocked on the gate, so the thread cannot end and join returns false after 0.2 s.
  EXPECT_FALSE(notifier_->join(0.2));
  const auto dropped = Clock::now();
  // Dropping the busy notifier must not wait for its thread.
  notifier_.reset();
  EXPECT_LT(seconds_since(dropped), 0.5);
  hold.unlock();
  // Once the gate opens, the forgotten thread finishes delivery into the recorder that the fixture
  // still holds.
  EXPECT_TRUE(recorder_->wait_for_count(1, 5));
}

// ---- the whole watcher on real folders -------------------------------------------------------

class RealWatcherTest : public ::testing::Test {
 protected:
  // Settings live under the temporary folder, with both locations pointing there. The lookup
  // lambda returns nullopt for every name. The constructor then enables watching of dir/in for
  // .pdf and .xlsx files.
  RealWatcherTest()
      : config_(dir_.path() / "settings", ConfigManager::Locations{dir_.path(), dir_.path()},
                [](const std::string&) -> std::optional<std::string> { return std::nullopt; }),
        notification_(nullptr, dir_.str()) {
    fs::create_directory(dir_ / "in");
    config_.update([&](AppConfig& c) {
      c.watch.enabled = true;
      c.watch.watch_paths = {(dir_ / "in").string()};
      c.watch.file_extensions = {".pdf", ".xlsx"};
    });
  }
  std::vector<std::string> task_names() {
    std::vector<std::string> names;
    // Only file names are kept, sorted, so comparisons do not depend on the order in which tasks
    // were made.
    for (const auto& t : watcher_.tasks()) names.push_back(fs::path(t.path).filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  ConfigManager config_;
  NotificationManager notification_;
  // Declared after config_ and notification_, so members are constructed in that order and both
  // exist before the watcher uses them.
  FileWatcher watcher_{config_, notification_, inotify_notifier_factory()};
};

TEST_F(RealWatcherTest, OnlyNewFilesOfAcceptedKindsBecomeTasks) {
  watcher_.set_ready_timeout(2);
  CapturedStdout out;
  watcher_.start();
  ASSERT_TRUE(watcher_.is_running());
  const fs::path in = dir_ / "in";
  // Only report.pdf and Sheet.XLSX should become tasks, so the extension match ignores case. A
  // folder named folder.pdf, a file named pdf, notes.txt and the renamed draft must not become
  // tasks.
  touch(in / "draft.tmp", "x");
  fs::create_directory(in / "folder.pdf");
  fs::create_directories(in / "deep" / "er");
  touch(in / "deep" / "er" / "Sheet.XLSX", "x");
  touch(in / "report.pdf", "x");
  touch(in / "notes.txt", "x");
  touch(in / "pdf", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fs::rename(in / "draft.tmp", in / "draft.pdf");  // a rename is no creation
  const auto start = Clock::now();
  // Polls for up to 10 s for the two tasks, then waits 1.2 s more so that any unwanted task would
  // also appear.
  while (task_names().size() < 2 && seconds_since(start) < 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(task_names(), (std::vector<std::string>{"Sheet.XLSX", "report.pdf"}));
  watcher_.stop();
}

TEST_F(RealWatcherTest, WatchedFolderThatComesBackIsWatchedAgain) {
  watcher_.set_ready_timeout(2);
  CapturedStdout out;
  watcher_.start();
  const fs::path in = dir_ / "in";
  const std::string gone = "[FileWatcher] 监控目录已被删除或移走，将在其重新出现时恢复监控: " + in.string();
  const std::string back = "[FileWatcher] 监控目录已重新出现，恢复监控: " + in.string();
  auto has_line = [&](const std::string& line) {
    const auto lines = out.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  auto eventually = [](const std::function<bool()>& condition) {
    const auto start = Clock::now();
    while (!condition() && seconds_since(start) < 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
  };
  fs::remove_all(in);
  // The removal is logged while the watcher keeps running; the restoration is logged when the
  // folder is made again.
  ASSERT_TRUE(eventually([&] { return has_line(gone); }));
  EXPECT_TRUE(watcher_.is_running());
  fs::create_directory(in);
  ASSERT_TRUE(eventually([&] { return has_line(back); }));
  touch(in / "after.pdf", "x");
  // The new file becomes the only task, which shows that watching resumed on the recreated folder.
  EXPECT_TRUE(eventually([&] { return task_names() == std::vector<std::string>{"after.pdf"}; }));
  watcher_.stop();
}

TEST_F(RealWatcherTest, StopDuringAWaitReturnsWithinFiveSeconds) {
  // The ready timeout of 7 s exceeds stop's bound, so stop must give up after about five seconds
  // instead of waiting out the file.
  watcher_.set_ready_timeout(7);
  CapturedStdout out;
  watcher_.start();
  touch(dir_ / "in" / "empty.pdf");  // never settles
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto stopping = Clock::now();
  watcher_.stop();
  const double took = seconds_since(stopping);
  // A window of 4.5 to 5.8 s checks that stop waits about five seconds and no longer.
  EXPECT_GE(took, 4.5);
  EXPECT_LT(took, 5.8);
  EXPECT_FALSE(watcher_.is_running());
  // The file still becomes a task after its wait, on the forgotten notifier's thread.
  const auto start = Clock::now();
  while (watcher_.tasks().empty() && seconds_since(start) < 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(watcher_.tasks().size(), 1u);
  const auto lines = out.lines();
  const auto stopped = std::find(lines.begin(), lines.end(), "[FileWatcher] 已停止");
  const auto detected =
      std::find(lines.begin(), lines.end(), "[FileWatcher] 检测到新文件: empty.pdf");
  ASSERT_NE(stopped, lines.end());
  ASSERT_NE(detected, lines.end());
  // The stopped line must come before the detection line, because the task is made only after stop
  // has already returned.
  EXPECT_LT(stopped, detected);
}

}  // namespace
