/*
 * Drives FileWatcher and FileEventHandler against fake notifiers and compares the exact console
 * output. A fixture gives each test its own temporary folder, settings store and console toasts,
 * and builds the watcher lazily, after the test has written its watch settings. The tests walk the
 * watcher through Idle, Prepared (a notifier held but not started) and Running. They also cover
 * how entries are normalised, skipped and counted, and how add_watch_path and remove_path restart
 * a running watcher. The rest covers suffix filtering and repeat dropping in the handler, the
 * length of the readiness wait, and task integrity under concurrent control.
 */
#include "desktop_client/core/file_watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/platform/fake/fake_notifier.hpp"
#include "desktop_client/util/text.hpp"
#include "support/support.hpp"

namespace {

using desktop_client::core::AppConfig;
using desktop_client::core::ConfigManager;
using desktop_client::core::FileEventHandler;
using desktop_client::core::FileTask;
using desktop_client::core::FileWatcher;
using desktop_client::core::NotificationManager;
using desktop_client::platform::FileCreatedEvent;
using desktop_client::platform::fake::FakeNotifiers;
using testsupport::CapturedStdout;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Checks the condition before each timeout test and sleeps 10 ms between checks. A condition that
// is already true returns at once even with a zero timeout, and false comes only after more than
// timeout_seconds have passed.
bool eventually(const std::function<bool()>& condition, double timeout_seconds) {
  const auto start = Clock::now();
  while (!condition()) {
    if (seconds_since(start) > timeout_seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Uses the same normal form the watcher applies to notifier folders, log lines and task paths, so
// expected strings match them exactly.
std::string norm(const std::filesystem::path& path) {
  return desktop_client::util::normal_form(testsupport::text(path));
}

// These are the watcher's exact console lines; tests compare whole lines, so any change of wording
// breaks them.
const std::string DISABLED = "[FileWatcher] 文件监控已禁用";
const std::string WATCHING = "[FileWatcher] 监控目录: ";
const std::string SKIPPED = "[FileWatcher] 目录不存在，跳过: ";
const std::string NONE_VALID = "[FileWatcher] 没有有效的监控目录";
const std::string STOPPED = "[FileWatcher] 已停止";
const std::string NEW_FILE = "[FileWatcher] 检测到新文件: ";
// The count is the number of entries handed to the notifier, repeats included: two texts for
// folder a count as two.
std::string started(int count) { return "[FileWatcher] 已启动，监控 " + std::to_string(count) + " 个目录"; }

// A watcher on fake notifiers with its own settings store and console toasts.
class WatcherTest : public ::testing::Test {
 protected:
  // The settings store lives in dir_/settings with both locations at dir_, and its lookup answers
  // no name. Folders a and b exist for watching, and plain.txt is a file that is not a folder.
  WatcherTest()
      : config_(dir_.path() / "settings", ConfigManager::Locations{dir_.path(), dir_.path()},
                [](const std::string&) -> std::optional<std::string> { return std::nullopt; }),
        notification_(nullptr, dir_.str()) {
    std::filesystem::create_directories(dir_ / "a");
    std::filesystem::create_directories(dir_ / "b");
    testsupport::write_file(dir_ / "plain.txt", "x");
  }

  // Writes all three watch fields in one update, so a test never sees a mix of old and new
  // settings.
  void configure(bool enabled, std::vector<std::string> paths,
                 std::vector<std::string> extensions = {".pdf"}) {
    config_.update([&](AppConfig& c) {
      c.watch.enabled = enabled;
      c.watch.watch_paths = paths;
      c.watch.file_extensions = extensions;
    });
  }

  // Reads the stored settings rather than the watcher's copy, showing the texts exactly as
  // add_watch_path and remove_path left them.
  std::vector<std::string> watch_paths() { return config_.snapshot().watch.watch_paths; }

  // Built on first use so that configure can run beforehand. The add callback runs on handler
  // threads, so it appends under added_mutex_.
  FileWatcher& watcher() {
    if (!watcher_) {
      watcher_ = std::make_unique<FileWatcher>(config_, notification_, notifiers_.factory(),
                                               [this](const FileTask& task) {
                                                 std::lock_guard<std::mutex> lock(added_mutex_);
                                                 added_.push_back(task);
                                               });
    }
    return *watcher_;
  }

  // Returns the plain text without normalising, so tests can add trailing or doubled separators
  // that the settings keep verbatim.
  std::string sub(const std::string& name) { return testsupport::text(dir_ / name); }

  TempDir dir_;
  ConfigManager config_;
  NotificationManager notification_;
  FakeNotifiers notifiers_;
  std::mutex added_mutex_;
  std::vector<FileTask> added_;
  // Declared last so it is destroyed first, before the notifiers, settings store and toast sink it
  // refers to.
  std::unique_ptr<FileWatcher> watcher_;
};

// ---- state table ----------------------------------------------------------------------------

TEST_F(WatcherTest, StartWhileDisabledOnlySaysSo) {
  configure(false, {sub("a")});
  CapturedStdout out;
  watcher().start();
  EXPECT_EQ(out.lines(), Lines{DISABLED});
  EXPECT_FALSE(watcher().is_running());
  // A disabled start returns before any notifier is created.
  EXPECT_EQ(notifiers_.created(), 0u);
}

TEST_F(WatcherTest, StartWithEveryKindOfEntry) {
  // Trailing and doubled separators are normalised for the notifier and the log; an empty entry
  // is the current folder; a file passes the existence test; a repeated entry counts twice.
  // An entry holding a NUL names no folder, although the part before it exists.
  configure(true, {sub("a") + "/", sub("a"), "", sub("plain.txt"), sub("missing") + "//x/.",
                   sub("a") + std::string(1, '\0') + "b"});
  CapturedStdout out;
  watcher().start();
  const std::string a = norm(dir_ / "a");
  // Entries are checked in list order, each producing one line. The NUL entry is shown with the
  // NUL written as backslash-zero. Four entries pass (a twice, ".", plain.txt), so the summary
  // says 4.
  EXPECT_EQ(out.lines(), (Lines{WATCHING + a, WATCHING + a, WATCHING + ".",
                                WATCHING + norm(dir_ / "plain.txt"),
                                SKIPPED + norm(dir_ / "missing" / "x"), SKIPPED + a + "\\0b",
                                started(4)}));
  ASSERT_TRUE(watcher().is_running());
  const auto record = notifiers_.record(0);
  ASSERT_EQ(record.scheduled.size(), 4u);
  EXPECT_EQ(record.scheduled[0].folder, a);
  EXPECT_EQ(record.scheduled[2].folder, ".");
  // Every folder is scheduled recursively, and the notifier is started only after all four are
  // scheduled.
  for (const auto& s : record.scheduled) EXPECT_TRUE(s.recursive);
  EXPECT_TRUE(record.started);
  // The settings keep the texts exactly as given.
  EXPECT_EQ(watch_paths()[0], sub("a") + "/");
  EXPECT_EQ(watch_paths()[2], "");
}

TEST_F(WatcherTest, ShareEntryIsWatchedAndLoggedInNormalForm) {
  testsupport::TestShare share;
  if (!share.available()) GTEST_SKIP() << testsupport::NO_TEST_SHARE;
  // A network share reached through its UNC name; the test is skipped on machines without one.
  std::filesystem::create_directories(testsupport::u8(share.unc() + "\\in"));
  std::string forward = share.unc();
  for (char& c : forward) c = c == '\\' ? '/' : c;
  configure(true, {forward + "/in/", forward + "/gone"});
  CapturedStdout out;
  watcher().start();
  // Forward slashes in the settings come out as the share's backslash form in both the log and the
  // notifier folder, and the trailing separator is dropped.
  EXPECT_EQ(out.lines(), (Lines{WATCHING + share.unc() + "\\in", SKIPPED + share.unc() + "\\gone",
                                started(1)}));
  ASSERT_EQ(notifiers_.record(0).scheduled.size(), 1u);
  EXPECT_EQ(notifiers_.record(0).scheduled[0].folder, share.unc() + "\\in");
}

TEST_F(WatcherTest, StateTransitionsAndTheirLines) {
  // Only a missing folder is listed, so start creates a notifier but never starts it: the Prepared
  // state.
  configure(true, {sub("missing")});
  {
    SCOPED_TRACE("Idle -> Prepared: no existing entry");
    CapturedStdout out;
    watcher().start();
    EXPECT_EQ(out.lines(), (Lines{SKIPPED + norm(dir_ / "missing"), NONE_VALID}));
    EXPECT_FALSE(watcher().is_running());
    ASSERT_EQ(notifiers_.created(), 1u);
    EXPECT_FALSE(notifiers_.record(0).started);
  }
  {
    SCOPED_TRACE("Prepared -> Prepared: stop keeps the held notifier");
    CapturedStdout out;
    // In Prepared, stop writes its line but leaves the unstarted notifier alone: it is neither
    // asked to stop nor destroyed.
    watcher().stop();
    EXPECT_EQ(out.lines(), Lines{STOPPED});
    EXPECT_FALSE(notifiers_.record(0).destroyed);
    EXPECT_FALSE(notifiers_.record(0).stop_requested);
  }
  {
    SCOPED_TRACE("Prepared -> Prepared: empty list; the old notifier is dropped");
    // Each start that passes the enabled check creates a fresh notifier and drops the one held. An
    // empty list gives only the NONE_VALID line, with no SKIPPED lines.
    configure(true, {});
    CapturedStdout out;
    watcher().start();
    EXPECT_EQ(out.lines(), Lines{NONE_VALID});
    ASSERT_EQ(notifiers_.created(), 2u);
    EXPECT_TRUE(notifiers_.record(0).destroyed);
  }
  {
    SCOPED_TRACE("Prepared -> Running");
    configure(true, {sub("a")});
    CapturedStdout out;
    watcher().start();
    EXPECT_EQ(out.lines(), (Lines{WATCHING + norm(dir_ / "a"), started(1)}));
    EXPECT_TRUE(watcher().is_running());
    // Here the second notifier is dropped and the third, record(2), runs.
    EXPECT_TRUE(notifiers_.record(1).destroyed);
  }
  {
    SCOPED_TRACE("Running -> Running: start says nothing, even when disabled meanwhile");
    // A running watcher's start returns silently without reading the enabled flag; the notifier
    // count stays at 3.
    configure(false, {sub("a")});
    CapturedStdout out;
    watcher().start();
    EXPECT_EQ(out.lines(), Lines{});
    EXPECT_EQ(notifiers_.created(), 3u);
  }
  {
    SCOPED_TRACE("Running -> Idle");
    CapturedStdout out;
    watcher().stop();
    EXPECT_EQ(out.lines(), Lines{STOPPED});
    EXPECT_FALSE(watcher().is_running());
    // Stopping a running notifier asks it to stop, joins it once, then destroys it.
    const auto record = notifiers_.record(2);
    EXPECT_TRUE(record.stop_requested);
    EXPECT_EQ(record.joins, 1);
    EXPECT_TRUE(record.destroyed);
  }
  {
    SCOPED_TRACE("Idle -> Idle: every stop writes its line");
    CapturedStdout out;
    watcher().stop();
    watcher().stop();
    EXPECT_EQ(out.lines(), (Lines{STOPPED, STOPPED}));
  }
  {
    SCOPED_TRACE("Idle: disabled start");
    CapturedStdout out;
    // The settings still say disabled from the earlier step, so an idle start only reports that.
    watcher().start();
    EXPECT_EQ(out.lines(), Lines{DISABLED});
    EXPECT_EQ(notifiers_.created(), 3u);
  }
}

TEST_F(WatcherTest, NotifierFailuresReachTheCaller) {
  configure(true, {sub("a")});
  {
    SCOPED_TRACE("failed start: not running, notifier held until the next start");
    // The start failure comes after the WATCHING line. The unstarted notifier stays held and is
    // dropped by the next start.
    notifiers_.set_failures({.start = true});
    CapturedStdout out;
    EXPECT_THROW(watcher().start(), std::runtime_error);
    EXPECT_EQ(out.lines(), Lines{WATCHING + norm(dir_ / "a")});
    EXPECT_FALSE(watcher().is_running());
    EXPECT_FALSE(notifiers_.record(0).destroyed);
  }
  {
    SCOPED_TRACE("failed schedule and failed creation");
    notifiers_.set_failures({.schedule = true});
    // This start drops notifier 0 before its own schedule call fails.
    EXPECT_THROW(watcher().start(), std::runtime_error);
    EXPECT_TRUE(notifiers_.record(0).destroyed);
    notifiers_.set_failures({.create = true});
    // When creation fails, there is no notifier to start and the watcher stays idle.
    EXPECT_THROW(watcher().start(), std::runtime_error);
    EXPECT_FALSE(watcher().is_running());
  }
  notifiers_.set_failures({});
  {
    CapturedStdout out;
    watcher().start();
    ASSERT_TRUE(watcher().is_running());
  }
  // Records are numbered in creation order, so the newest one is the running notifier.
  const std::size_t running_index = notifiers_.created() - 1;
  {
    SCOPED_TRACE("a failing join that is not a refusal: still running, notifier held");
    notifiers_.set_failures({.join = true});
    CapturedStdout out;
    // A plain join failure leaves the watcher running with its notifier held, and no STOPPED line
    // is written.
    EXPECT_THROW(watcher().stop(), std::runtime_error);
    EXPECT_EQ(out.lines(), Lines{});
    EXPECT_TRUE(watcher().is_running());
    EXPECT_FALSE(notifiers_.record(running_index).destroyed);
  }
  {
    SCOPED_TRACE("a refused join is ignored and the notifier forgotten");
    notifiers_.set_failures({.join_refused = true});
    CapturedStdout out;
    // A refused join counts as stopped: the line is written, the state is Idle and the notifier is
    // destroyed.
    watcher().stop();
    EXPECT_EQ(out.lines(), Lines{STOPPED});
    EXPECT_FALSE(watcher().is_running());
    EXPECT_TRUE(notifiers_.record(running_index).destroyed);
  }
}

// ---- add_watch_path / remove_path ---------------------------------------------------------------

TEST_F(WatcherTest, AddAndRemoveWhileIdleOnlyChangeTheList) {
  configure(true, {sub("a")});
  CapturedStdout out;
  // Membership is an exact text match. "a" and "a/" name one folder but are two entries, and new
  // texts are appended at the end.
  watcher().add_watch_path(sub("a"));        // listed: nothing
  watcher().add_watch_path(sub("a") + "/");  // other text for the same folder: new entry
  watcher().add_watch_path(sub("b"));
  watcher().add_watch_path(sub("a"));
  EXPECT_EQ(watch_paths(), (Lines{sub("a"), sub("a") + "/", sub("b")}));
  watcher().remove_path(sub("missing"));  // not listed: nothing
  watcher().add_watch_path(sub("b") + "x");
  watcher().add_watch_path(sub("a"));
  EXPECT_EQ(watch_paths(), (Lines{sub("a"), sub("a") + "/", sub("b"), sub("b") + "x"}));
  // While idle, changes touch only the list: no lines and no notifier.
  EXPECT_EQ(out.lines(), Lines{});
  EXPECT_EQ(notifiers_.created(), 0u);
  EXPECT_FALSE(watcher().is_running());
}

TEST_F(WatcherTest, RemoveTakesOnlyTheFirstOfTwoEqualEntries) {
  configure(true, {sub("a"), sub("b"), sub("a")});
  // Only the first equal text is removed; the later copy of a stays.
  watcher().remove_path(sub("a"));
  EXPECT_EQ(watch_paths(), (Lines{sub("b"), sub("a")}));
  watcher().remove_path(sub("A"));  // letter case counts
  EXPECT_EQ(watch_paths(), (Lines{sub("b"), sub("a")}));
  std::string swapped = sub("a");  // so does the kind of separator (C:\Data is not C:/Data)
  // Swaps each kind of slash for the other, so the text names the same folder but does not match.
  for (char& c : swapped) c = c == '/' ? '\\' : c == '\\' ? '/' : c;
  watcher().remove_path(swapped);
  EXPECT_EQ(watch_paths(), (Lines{sub("b"), sub("a")}));
}

TEST_F(WatcherTest, AddAndRemoveWhileRunningRestart) {
  configure(true, {sub("a"), sub("missing")});
  {
    CapturedStdout out;
    // Puts the watcher in Running with a watched and missing skipped.
    watcher().start();
  }
  {
    SCOPED_TRACE("add of a new text restarts with the lines of stop and start");
    CapturedStdout out;
    watcher().add_watch_path(sub("b"));
    // Adding while running restarts the watcher. The stop line comes first, then a start over the
    // whole list in order: a, missing (skipped), then b at the end. That leaves 2 folders.
    EXPECT_EQ(out.lines(), (Lines{STOPPED, WATCHING + norm(dir_ / "a"),
                                  SKIPPED + norm(dir_ / "missing"), WATCHING + norm(dir_ / "b"),
                                  started(2)}));
    EXPECT_TRUE(watcher().is_running());
    EXPECT_EQ(notifiers_.created(), 2u);
  }
  {
    SCOPED_TRACE("add of a listed text does nothing, even while running");
    CapturedStdout out;
    // Neither call changes the list, so neither restarts the watcher.
    watcher().add_watch_path(sub("b"));
    watcher().remove_path(sub("c"));
    EXPECT_EQ(out.lines(), Lines{});
    EXPECT_EQ(notifiers_.created(), 2u);
  }
  {
    SCOPED_TRACE("removing the last existing folders ends in Prepared");
    CapturedStdout out;
    watcher().remove_path(sub("a"));
    watcher().remove_path(sub("b"));
    // Each remove restarts once. After a goes, b still runs; after b goes, only missing is left,
    // so the second restart ends in Prepared with NONE_VALID.
    EXPECT_EQ(out.lines(),
              (Lines{STOPPED, SKIPPED + norm(dir_ / "missing"), WATCHING + norm(dir_ / "b"),
                     started(1), STOPPED, SKIPPED + norm(dir_ / "missing"), NONE_VALID}));
    EXPECT_FALSE(watcher().is_running());
    EXPECT_EQ(watch_paths(), Lines{sub("missing")});
  }
}

// ---- the handler ---------------------------------------------------------------------------

struct SuffixCase {
  // Extensions given to the handler, the created path, and whether the callback should receive it.
  std::vector<std::string> extensions;
  std::string path;
  bool accepted;
};

// A name's suffix is taken from its last path component, from its last dot, excluding a leading
// dot; a final dot gives an empty suffix. An empty extension accepts exactly the names without a
// real suffix: README, .pdf and report. each count as suffixless. Matching is case-insensitive,
// with no trimming and no added dot, and an empty list accepts nothing.
TEST(FileEventHandlerTest, ExtensionTable) {
  const std::vector<SuffixCase> cases = {
      {{".pdf"}, "/in/Report.PDF", true},
      {{".PDF"}, "/in/report.pdf", true},
      {{".gz"}, "/in/data.tar.gz", true},
      {{".tar.gz"}, "/in/data.tar.gz", false},
      {{".pdf"}, "/in/README", false},
      {{""}, "/in/README", true},
      {{".pdf"}, "/in/.pdf", false},  // a leading dot is no suffix
      {{""}, "/in/.pdf", true},
      {{".pdf"}, "/in/report.", false},  // nor is a final one
      {{""}, "/in/report.", true},
      {{"pdf"}, "/in/report.pdf", false},  // no dot is added ...
      {{" .pdf"}, "/in/report.pdf", false},  // ... and no blanks are trimmed
      {{".pdf "}, "/in/report.pdf", false},
      {{".pdf"}, "/in/report.pdf ", false},
      {{".ÄBC"}, "/in/x.äbc", true},  // Unicode lower-casing on both sides
      {{".pdf"}, "/in/folder.pdf/notes", false},  // only the last component counts
      {{}, "/in/report.pdf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> got;
    // A fresh handler per case keeps the repeat memory of one case from dropping another.
    FileEventHandler handler(c.extensions, [&](const std::string& p) { got.push_back(p); }, 0);
    // The second field marks a folder; false here means a file.
    handler.on_created(FileCreatedEvent{c.path, false});
    EXPECT_EQ(got.size(), c.accepted ? 1u : 0u);
  }
}

TEST(FileEventHandlerTest, ExtensionsAreLowerCasedAndMerged) {
  // No event is sent, so no callback is needed.
  FileEventHandler handler({".PDF", ".pdf", ".Zip"}, nullptr, 0);
  // Extensions are lower-cased before being stored in a set, so .PDF and .pdf become one entry.
  EXPECT_EQ(handler.extensions(), (std::set<std::string>{".pdf", ".zip"}));
}

TEST(FileEventHandlerTest, FoldersAreIgnoredAndPathsArrivePlain) {
  std::vector<std::string> got;
  FileEventHandler handler({".pdf"}, [&](const std::string& p) { got.push_back(p); }, 0);
  // A folder event is dropped even though its name ends in .pdf.
  handler.on_created(FileCreatedEvent{"/in/box.pdf", true});
  handler.on_created(FileCreatedEvent{"/in//sub/./a.pdf", false});
  // The callback receives the normal form, with the doubled separator and the "." removed.
  EXPECT_EQ(got, Lines{desktop_client::util::normal_form("/in/sub/a.pdf")});
}

// The recently-seen key is the normal form: on Windows both separators are one, while letter
// case still counts (as everywhere else in the watcher).
TEST(FileEventHandlerTest, RepeatIsRecognisedByTheNormalForm) {
  std::vector<std::string> got;
  FileEventHandler handler({".pdf"}, [&](const std::string& p) { got.push_back(p); }, 0);
  // On Windows, the first three texts share one normal form and the last two share another. C:\IN
  // differs only in case and is still new, so three are reported. Elsewhere a backslash is an
  // ordinary character, so all six texts are distinct. Only the last is changed: its doubled
  // slashes collapse.
  for (const char* path : {"C:/In/a.pdf", "C:\\In\\a.pdf", "C:/In\\./a.pdf", "C:\\IN\\a.pdf",
                           "\\\\srv\\share\\a.pdf", "//srv/share//a.pdf"}) {
    handler.on_created(FileCreatedEvent{path, false});
  }
#ifdef _WIN32
  EXPECT_EQ(got, (Lines{"C:\\In\\a.pdf", "C:\\IN\\a.pdf", "\\\\srv\\share\\a.pdf"}));
#else
  EXPECT_EQ(got, (Lines{"C:/In/a.pdf", "C:\\In\\a.pdf", "C:/In\\./a.pdf", "C:\\IN\\a.pdf",
                        "\\\\srv\\share\\a.pdf", "/srv/share/a.pdf"}));
#endif
}

TEST(FileEventHandlerTest, RepeatWithinFiveSecondsIsDroppedThenAcceptedAgain) {
  std::atomic<int> accepted{0};
  auto handler = std::make_unique<FileEventHandler>(
      std::vector<std::string>{".pdf"}, [&](const std::string&) { ++accepted; }, 0);
  const auto first = Clock::now();
  // All three calls land within milliseconds. "/in//a.pdf" normalises to the same key as the first
  // call and is dropped, while b.pdf is new: 2 accepted.
  handler->on_created({"/in/a.pdf", false});
  handler->on_created({"/in//a.pdf", false});  // same normal form
  handler->on_created({"/in/b.pdf", false});
  EXPECT_EQ(accepted, 2);
  const std::string key = desktop_client::util::normal_form("/in/a.pdf");
  EXPECT_TRUE(handler->recently_seen(key));
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  // At about 4.5 s the key is still remembered, so this repeat is dropped.
  handler->on_created({"/in/a.pdf", false});
  EXPECT_EQ(accepted, 2);
  // The key clears by about 5 s after the first acceptance, not 5 s after the dropped repeat. A
  // repeat that restarted the window would keep it until about 9.5 s and fail this 2 s wait.
  ASSERT_TRUE(eventually([&] { return !handler->recently_seen(key); }, 2.0));
  EXPECT_GE(seconds_since(first), 4.9);
  handler->on_created({"/in/a.pdf", false});
  EXPECT_EQ(accepted, 3);
  // The clearing thread of that last acceptance outlives the handler.
  handler.reset();
}

// ---- readiness wait -------------------------------------------------------------------------------

TEST(ReadinessWaitTest, SettledFileEndsAtTheSecondReading) {
  TempDir dir;
  testsupport::write_file(dir / "a.pdf", "content");
  const auto start = Clock::now();
  // Sizes are read about 0.5 s apart, and two equal non-zero readings end the wait, so it returns
  // near 0.5 s, far inside the 30 s limit.
  FileWatcher::wait_for_file_ready(testsupport::text(dir / "a.pdf"), 30);
  const double took = seconds_since(start);
  EXPECT_GE(took, 0.45);
  EXPECT_LT(took, 1.2);
}

TEST(ReadinessWaitTest, EmptyOrMissingFileCostsTheWholeWait) {
  TempDir dir;
  testsupport::write_file(dir / "empty.pdf", "");
  for (const auto& path : {dir / "empty.pdf", dir / "missing.pdf"}) {
    SCOPED_TRACE(testsupport::text(path));
    const auto start = Clock::now();
    // A zero size or a failed reading never settles, so the call returns normally, without
    // throwing, only when the 1.2 s limit is reached.
    FileWatcher::wait_for_file_ready(testsupport::text(path), 1.2);
    const double took = seconds_since(start);
    EXPECT_GE(took, 1.2);
    EXPECT_LT(took, 2.2);
  }
}

TEST(ReadinessWaitTest, FailedReadingDoesNotRestartTheComparison) {
  // Readings at about 0, 0.5 and 1.0 s: size, failure (file moved away), same size. The third
  // reading settles it; a restarted comparison would need a fourth.
  TempDir dir;
  const auto file = dir / "a.pdf";
  const auto away = dir / "away";
  testsupport::write_file(file, "content");
  // The file is gone from 0.25 s to 0.75 s, so only the reading at 0.5 s fails.
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::filesystem::rename(file, away);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::filesystem::rename(away, file);
  });
  const auto start = Clock::now();
  FileWatcher::wait_for_file_ready(testsupport::text(file), 30);
  const double took = seconds_since(start);
  mover.join();
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 1.4);
}

TEST_F(WatcherTest, FolderGoneAndBackIsSaidOnTheConsoleWhileWatchingGoesOn) {
  configure(true, {sub("a")});
  CapturedStdout out;
  watcher().start();
  // The fake reports the watched root as removed, then as restored. Both post calls return true as
  // the fake accepts each event.
  ASSERT_TRUE(notifiers_.post_root_removed(norm(dir_ / "a")));
  ASSERT_TRUE(notifiers_.post_root_restored(norm(dir_ / "a")));
  // delivered counts events the watcher has finished handling, so both console lines are written
  // before they are read.
  ASSERT_TRUE(eventually([&] { return notifiers_.record(0).delivered == 2; }, 5));
  EXPECT_TRUE(watcher().is_running());
  const Lines lines = out.lines();
  // Only the last two lines are compared, since start wrote its own lines earlier.
  const Lines tail(lines.end() - 2, lines.end());
  EXPECT_EQ(tail, (Lines{"[FileWatcher] 监控目录已被删除或移走，将在其重新出现时恢复监控: " + norm(dir_ / "a"),
                         "[FileWatcher] 监控目录已重新出现，恢复监控: " + norm(dir_ / "a")}));
  watcher().stop();
}

// ---- tasks --------------------------------------------------------------------------------

TEST_F(WatcherTest, SettledFileBecomesATaskWithItsLinesAndToast) {
  configure(true, {sub("a")}, {".pdf"});
  CapturedStdout out;
  watcher().start();
  // The file exists before the event is posted, so the readiness wait sees a settled size at its
  // second reading, about 0.5 s later.
  testsupport::write_file(dir_ / "a" / "Report.PDF", "content");
  const auto system_before = std::chrono::system_clock::now();
  const auto posted = Clock::now();
  ASSERT_TRUE(notifiers_.post(sub("a") + "//Report.PDF"));
  // A folder event whose name ends in .pdf; it must not add a second task.
  ASSERT_TRUE(notifiers_.post(sub("a") + "/folder.pdf", true));
  ASSERT_TRUE(eventually([&] { return watcher().tasks().size() == 1; }, 5));
  const double took = seconds_since(posted);
  EXPECT_GE(took, 0.45);
  EXPECT_LT(took, 1.5);

  const auto tasks = watcher().tasks();
  EXPECT_EQ(tasks[0].path, norm(dir_ / "a" / "Report.PDF"));
  EXPECT_EQ(tasks[0].status, "pending");
  EXPECT_FALSE(tasks[0].result.has_value());
  EXPECT_FALSE(tasks[0].error.has_value());
  // created_at is stamped after the readiness wait, so it falls at least 0.4 s after the post.
  EXPECT_GE(tasks[0].created_at - system_before, std::chrono::milliseconds(400));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(added_mutex_);
    return added_.size() == 1;
  }, 2));
  // The add callback receives a task for the same normalised path that tasks() lists.
  EXPECT_EQ(added_[0].path, tasks[0].path);

  ASSERT_TRUE(eventually([&] { return notifiers_.record(0).delivered == 2; }, 5));
  const Lines lines = out.lines();
  const Lines tail(lines.end() - 3, lines.end());
  // The NEW_FILE line and the toast show only the file name, in the case it was written with.
  EXPECT_EQ(tail, (Lines{NEW_FILE + "Report.PDF", "[Notification] 📁 收到新文件: Report.PDF",
                         "正在自动处理..."}));
  watcher().stop();
}

TEST_F(WatcherTest, NamesThatAreNotUtf8AreShownInTheirDisplayForm) {
  TALLOWIN_SKIP_ON_WINDOWS("names on Windows are Unicode: none holds bytes that are not UTF-8");
  // Console lines are UTF-8 whatever the names hold: each stray byte is shown as U+FFFD, as
  // the toast shows it.
  const std::string odd = sub("n\xFF\xFE");
  // A folder name holding bytes that are not valid UTF-8.
  std::filesystem::create_directories(odd);
  configure(true, {odd}, {".pdf"});
  CapturedStdout out;
  watcher().start();
  testsupport::write_file(std::filesystem::path(odd) / "new\xFA.pdf", "content");
  ASSERT_TRUE(notifiers_.post(odd + "/new\xFA.pdf"));
  ASSERT_TRUE(eventually([&] { return watcher().tasks().size() == 1; }, 5));
  ASSERT_TRUE(eventually([&] { return notifiers_.record(0).delivered == 1; }, 5));
  watcher().stop();
  const Lines lines = out.lines();
  // Two stray bytes in the folder name become two U+FFFD characters in the shown form.
  const std::string shown_folder = norm(dir_ / "n") + "\uFFFD\uFFFD";
  EXPECT_NE(std::find(lines.begin(), lines.end(), WATCHING + shown_folder), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), NEW_FILE + "new\uFFFD.pdf"), lines.end());
  for (const std::string& line : lines) EXPECT_TRUE(desktop_client::util::is_valid_utf8(line)) << line;
  // The task keeps the real name: it is the file's path, not a text for people.
  EXPECT_EQ(watcher().tasks()[0].path, norm(std::filesystem::path(odd) / "new\xFA.pdf"));
}

TEST_F(WatcherTest, TasksSurviveRestartsAndRestartForgetsRecentFiles) {
  configure(true, {sub("a")}, {".pdf"});
  // A 0.2 s limit keeps the wait for the never-created file short. A task is still made when the
  // wait ends without the file settling.
  watcher().set_ready_timeout(0.2);
  CapturedStdout out;
  watcher().start();
  const std::string file = sub("a") + "/empty.pdf";  // never created: costs the whole wait
  ASSERT_TRUE(notifiers_.post(file));
  ASSERT_TRUE(eventually([&] { return watcher().tasks().size() == 1; }, 5));
  // The repeat falls within 5 s of the first acceptance, so the handler drops it; delivered
  // reaching 2 shows that both events were handled.
  ASSERT_TRUE(notifiers_.post(file));  // repeat within 5 s: dropped
  ASSERT_TRUE(eventually([&] { return notifiers_.record(0).delivered == 2; }, 5));
  EXPECT_EQ(watcher().tasks().size(), 1u);

  watcher().stop();
  // Tasks belong to the watcher and survive stop and start. The recent-file memory belongs to the
  // handler that each start creates anew, so the same path is accepted again.
  watcher().start();
  EXPECT_EQ(watcher().tasks().size(), 1u);
  ASSERT_TRUE(notifiers_.post(file));  // a new start has a new handler
  ASSERT_TRUE(eventually([&] { return watcher().tasks().size() == 2; }, 5));
  const auto tasks = watcher().tasks();
  EXPECT_EQ(tasks[0].path, tasks[1].path);
  EXPECT_LE(tasks[0].created_at, tasks[1].created_at);
  watcher().stop();
}

TEST_F(WatcherTest, EmptyFileCostsTheWholeShortenedWait) {
  configure(true, {sub("a")}, {".pdf"});
  watcher().set_ready_timeout(1.0);
  // An empty file never settles, so the task waits out the full 1.0 s limit.
  testsupport::write_file(dir_ / "a" / "empty.pdf", "");
  CapturedStdout out;
  watcher().start();
  const auto posted = Clock::now();
  ASSERT_TRUE(notifiers_.post(sub("a") + "/empty.pdf"));
  ASSERT_TRUE(eventually([&] { return watcher().tasks().size() == 1; }, 5));
  EXPECT_GE(seconds_since(posted), 1.0);
  watcher().stop();
}

// ---- threads ------------------------------------------------------------------------------

TEST_F(WatcherTest, StopDoesNotWaitForTheHandlerToWaitForIt) {
  // The handler is inside its wait when stop begins; it must finish without the control lock,
  // so stop's join succeeds as soon as the wait ends instead of running into its 5 s.
  configure(true, {sub("a")}, {".pdf"});
  // The 1.0 s limit and the 300 ms sleep place stop in the middle of the handler's wait, so stop
  // must wait out the rest of it.
  watcher().set_ready_timeout(1.0);
  CapturedStdout out;
  watcher().start();
  ASSERT_TRUE(notifiers_.post(sub("a") + "/empty.pdf"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  watcher().stop();
  EXPECT_LT(seconds_since(start), 3.0);
  // The handler's wait finishes after stop, and its task is still recorded.
  EXPECT_EQ(watcher().tasks().size(), 1u);
}

TEST_F(WatcherTest, ControlFromManyThreadsWhileEventsArrive) {
  configure(true, {sub("a")}, {".pdf"});
  // A zero limit turns each event into a task almost at once, keeping task creation busy while
  // control runs.
  watcher().set_ready_timeout(0);
  CapturedStdout out;
  watcher().start();
  std::atomic<bool> done{false};
  std::atomic<int> posted{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      // Each name is new, so the repeat memory drops none. posted counts only events the fake
      // accepted, since a stopped watcher takes none.
      if (notifiers_.post(sub("a") + "/f" + std::to_string(i) + ".pdf")) ++posted;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // On a busy machine the control threads could be done before the poster first runs, and a
  // stopped watcher takes no more events: control begins once events are arriving.
  EXPECT_TRUE(eventually([&] { return posted.load() > 0; }, 30));
  // Two threads start repeatedly and stop when (i + t) % 3 == 0, so their calls interleave at
  // different steps.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        watcher().start();
        if ((i + t) % 3 == 0) watcher().stop();
      }
    });
  }
  // Each add is followed by its remove, so the list ends as it began, holding only a.
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      watcher().add_watch_path(sub("b"));
      watcher().remove_path(sub("b"));
    }
  });
  // The task list may only grow, and every task it holds must still be pending while starts, stops
  // and events race.
  threads.emplace_back([&] {
    std::size_t last = 0;
    while (!done) {
      const auto tasks = watcher().tasks();
      EXPECT_GE(tasks.size(), last);
      last = tasks.size();
      for (const auto& task : tasks) EXPECT_EQ(task.status, "pending");
      (void)watcher().is_running();
    }
  });
  // Threads 1 to 3 are the control threads; once they finish, done ends the poster (0) and the
  // reader (4).
  for (std::size_t i = 1; i < 4; ++i) threads[i].join();
  done = true;
  threads[0].join();
  threads[4].join();

  EXPECT_EQ(watch_paths(), Lines{sub("a")});
  watcher().start();
  EXPECT_TRUE(watcher().is_running());
  watcher().stop();
  EXPECT_FALSE(watcher().is_running());
  EXPECT_GT(posted.load(), 0);
  // Every task is whole and unique: the handlers of all starts got distinct names.
  const auto tasks = watcher().tasks();
  std::set<std::string> paths;
  for (const auto& task : tasks) paths.insert(task.path);
  EXPECT_EQ(paths.size(), tasks.size());
  // Every line is one of the watcher's or the toast's own.
  for (const auto& line : out.lines()) {
    // Each captured line must begin with the watcher's or the toast's prefix or be the toast's
    // follow-up line. A torn or interleaved write would fail this check.
    EXPECT_TRUE(line.rfind("[FileWatcher] ", 0) == 0 || line.rfind("[Notification] ", 0) == 0 ||
                line == "正在自动处理...")
        << line;
  }
}

}  // namespace
