/*
 * Drives SystemTray against fake tray and image facilities and checks what it builds, prints and
 * calls. The fixture's services() bundles the fake tray, the fake image library, a temporary
 * installation folder and a thread-naming hook that records into named_. Callbacks record into
 * calls_, together with the thread that ran them. A test starts the tray, waits until the fake
 * icon's loop runs, clicks menu entries by index, then stops the tray and waits for the loop to
 * end. Later cases cover missing facilities, creation failures, throwing callbacks, and how the
 * tray picture is chosen from files or drawn.
 */
#include "desktop_client/core/system_tray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/core/config.hpp"
#include "desktop_client/platform/fake/fake_tray.hpp"
#include "desktop_client/util/console.hpp"
#include "support/support.hpp"

namespace {

using desktop_client::core::SystemTray;
using desktop_client::core::TrayServices;
using desktop_client::platform::Image;
using desktop_client::platform::fake::FakeImageLibrary;
using desktop_client::platform::fake::FakeTrayFacility;
using desktop_client::platform::fake::FakeTrayIconState;
using testsupport::CapturedStdout;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Console lines expected from SystemTray, compared whole against the captured standard output.
const std::string ASYNC_LINE = "[SystemTray] 托盘已异步启动";
const std::string STARTED_LINE = "[SystemTray] 托盘已启动";
const std::string STOPPED_LINE = "[SystemTray] 托盘已停止";
const std::string UNAVAILABLE_LINE = "[SystemTray] 托盘功能不可用";
// The watch entry's label with its check mark, and with two spaces in its place.
const std::string WATCH_ON = "✓ 文件监控";
const std::string WATCH_OFF = "  文件监控";

// Most tests capture standard output, where gtest reports failures too; repeat them on
// standard error so they stay visible.
class FailuresToStderr : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.failed()) {
      std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                   result.line_number(), result.message());
    }
  }
};
// The constant exists only so that the listener is appended once during static initialisation,
// before any test runs; gtest takes ownership of the listener.
const bool failures_to_stderr = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FailuresToStderr);
  return true;
}();

// Menu indices: the separators sit at 1 and 4, so the watch entry is 2, settings 3 and quit 5, as
// the label list in the first test shows.
constexpr std::size_t OPEN = 0, WATCH = 2, SETTINGS = 3, QUIT = 5;

// Records which thread ran what, in order.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;
  // Event and thread id are pushed under one lock, so position i in both vectors refers to the
  // same call.
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

class SystemTrayTest : public ::testing::Test {
 protected:
  TrayServices services() {
    // Braced in the order of TrayServices: tray facility, image library, installation folder,
    // thread-naming hook.
    return {tray_, images_, install_.str(), [this](const std::string& name) {
              named_.add(name);
            }};
  }

  // The quit callback calls stop through tray_ptr_, so a test must set tray_ptr_ before it clicks
  // quit on a tray made here.
  std::unique_ptr<SystemTray> tray_with_callbacks() {
    return std::make_unique<SystemTray>(
        services(), [this] { calls_.add("show"); },
        [this] {
          calls_.add("quit");
          // The application's quit sequence stops the tray again.
          tray_ptr_->stop();
        },
        [this](bool enabled) { calls_.add(enabled ? "watch:true" : "watch:false"); },
        [this] { calls_.add("settings"); });
  }

  // Starts the tray on its thread and waits until the loop serves the menu.
  std::shared_ptr<FakeTrayIconState> start(SystemTray& tray) {
    tray.start_async();
    auto icon = tray_->last_icon();
    // A missing icon, or a loop that does not run within 5 seconds, is recorded as a failure. The
    // icon is still returned, so the caller's ASSERT_TRUE decides whether to go on.
    if (!icon || !icon->wait_until_running(5.0)) {
      ADD_FAILURE() << "the tray loop did not start";
      return icon;
    }
    return icon;
  }

  TempDir install_;
  std::shared_ptr<FakeTrayFacility> tray_ = std::make_shared<FakeTrayFacility>();
  std::shared_ptr<FakeImageLibrary> images_ = std::make_shared<FakeImageLibrary>();
  Recorder named_;
  Recorder calls_;
  // Non-owning pointer to the tray under test, read by the quit callback from tray_with_callbacks.
  SystemTray* tray_ptr_ = nullptr;
};

TEST_F(SystemTrayTest, BuildsTheIconWithItsMenuAndRunsTheLoopOnTheNamedThread) {
  CapturedStdout out;
  auto tray = tray_with_callbacks();
  tray_ptr_ = tray.get();
  auto icon = start(*tray);
  ASSERT_TRUE(icon);

  EXPECT_EQ(icon->name(), "Kestrune");
  EXPECT_EQ(icon->tooltip(), "Tallowin - 研发费用合规助手");
  EXPECT_EQ(icon->labels(),
            (std::vector<std::string>{"打开Tallowin", "-", WATCH_ON, "设置", "-", "退出"}));
  std::vector<bool> defaults;
  for (const auto& entry : icon->menu()) defaults.push_back(entry.is_default);
  // Only the open entry is the default one.
  EXPECT_EQ(defaults, (std::vector<bool>{true, false, false, false, false, false}));

  // The thread was named before the loop ran on it, and it is not the caller's.
  ASSERT_EQ(named_.snapshot(), std::vector<std::string>{"system-tray"});
  EXPECT_EQ(icon->loop_thread(), named_.threads[0]);
  EXPECT_NE(named_.threads[0], std::this_thread::get_id());
  // Only the start_async line so far; the stopped line comes after stop.
  EXPECT_EQ(out.lines(), std::vector<std::string>{ASYNC_LINE});

  tray->stop();
  EXPECT_TRUE(icon->wait_until_finished(5.0));
}

TEST_F(SystemTrayTest, MenuEntriesCallTheirCallbacksOnTheTrayThread) {
  auto tray = tray_with_callbacks();
  tray_ptr_ = tray.get();
  auto icon = start(*tray);
  ASSERT_TRUE(icon);

  ASSERT_TRUE(icon->click(OPEN));
  ASSERT_TRUE(icon->click(WATCH));
  // Each watch click flips the check mark: off after the first click, on again after the second.
  EXPECT_EQ(icon->labels()[WATCH], WATCH_OFF);
  ASSERT_TRUE(icon->click(SETTINGS));
  ASSERT_TRUE(icon->click(WATCH));
  EXPECT_EQ(icon->labels()[WATCH], WATCH_ON);

  // A fresh tray starts checked whatever the settings say, so the first pick asks to stop.
  EXPECT_EQ(calls_.snapshot(),
            (std::vector<std::string>{"show", "watch:false", "settings", "watch:true"}));
  // Every callback ran on the loop thread, not on the test thread that clicked.
  for (const auto& id : calls_.threads) EXPECT_EQ(id, icon->loop_thread());
  EXPECT_EQ(icon->menu_builds(), 3);  // the first build and one refresh per watch pick

  tray->stop();
  EXPECT_TRUE(icon->wait_until_finished(5.0));
}

TEST_F(SystemTrayTest, WithoutCallbacksTheWatchEntryStillFlipsAndQuitOnlyStops) {
  CapturedStdout out;
  SystemTray tray(services());
  auto icon = start(tray);
  ASSERT_TRUE(icon);

  // Open and settings have no callback here and do nothing, while the watch entry still keeps and
  // shows its own state.
  ASSERT_TRUE(icon->click(OPEN));
  ASSERT_TRUE(icon->click(SETTINGS));
  ASSERT_TRUE(icon->click(WATCH));
  EXPECT_EQ(icon->labels()[WATCH], WATCH_OFF);
  ASSERT_TRUE(icon->click(WATCH));
  EXPECT_EQ(icon->labels()[WATCH], WATCH_ON);

  ASSERT_TRUE(icon->click(QUIT));
  EXPECT_TRUE(icon->wait_until_finished(5.0));
  EXPECT_EQ(out.lines(), (std::vector<std::string>{ASYNC_LINE, STOPPED_LINE}));
  // No entry raised an error inside the loop, even with every callback missing.
  EXPECT_TRUE(icon->action_failures().empty());
}

TEST_F(SystemTrayTest, QuitEntryStopsTheTrayOnceBeforeCallingOnQuit) {
  CapturedStdout out;
  SystemTray tray(
      services(), nullptr,
      [&] {
        desktop_client::console_line("on_quit");
        tray.stop();  // as the quit sequence does
      });
  auto icon = start(tray);
  ASSERT_TRUE(icon);

  ASSERT_TRUE(icon->click(QUIT));
  EXPECT_TRUE(icon->wait_until_finished(5.0));
  // The stopped line comes before on_quit, so the tray stops itself before it calls on_quit. The
  // stop inside on_quit then does nothing, which leaves one stop of the loop.
  EXPECT_EQ(out.lines(), (std::vector<std::string>{ASYNC_LINE, STOPPED_LINE, "on_quit"}));
  EXPECT_EQ(icon->stop_calls(), 1);

  tray.stop();
  // A stop after the loop has ended adds no further line.
  EXPECT_EQ(out.lines().size(), 3u);
}

TEST_F(SystemTrayTest, StopWritesItsLineOnlyForARunningTray) {
  CapturedStdout out;
  SystemTray tray(services());
  tray.stop();  // before any start
  // Stopping a tray that never started writes nothing.
  EXPECT_TRUE(out.lines().empty());

  auto icon = start(tray);
  ASSERT_TRUE(icon);
  tray.stop();
  tray.stop();
  EXPECT_TRUE(icon->wait_until_finished(5.0));
  EXPECT_EQ(out.lines(), (std::vector<std::string>{ASYNC_LINE, STOPPED_LINE}));
  // Two stops in a row reach the fake icon's stop only once.
  EXPECT_EQ(icon->stop_calls(), 1);
}

TEST_F(SystemTrayTest, ConcurrentStopsStopTheLoopOnce) {
  CapturedStdout out;
  SystemTray tray(services());
  auto icon = start(tray);
  ASSERT_TRUE(icon);

  std::atomic<bool> go{false};
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) {
    // All four threads spin until go is set, so their stops land as close together as possible.
    stoppers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      tray.stop();
    });
  }
  go = true;
  for (auto& t : stoppers) t.join();
  EXPECT_TRUE(icon->wait_until_finished(5.0));
  // However the four stops interleave, one stops the loop and prints, and the others do nothing.
  EXPECT_EQ(icon->stop_calls(), 1);
  EXPECT_EQ(out.lines(), (std::vector<std::string>{ASYNC_LINE, STOPPED_LINE}));
}

TEST_F(SystemTrayTest, WithoutTraySupportStartsWriteOneLineAndChangeNothing) {
  struct Case {
    const char* missing;
    bool async;
  };
  // Missing tray or missing images with start_async, and missing tray with start; each case gets
  // fresh services and its own captured output.
  for (const Case& c : {Case{"tray", true}, Case{"images", true}, Case{"tray", false}}) {
    SCOPED_TRACE(std::string(c.missing) + (c.async ? " start_async" : " start"));
    TrayServices s = services();
    if (std::string(c.missing) == "tray") {
      // Only the copy in s loses the facility. The fixture keeps its fakes, so the checks below
      // can see that they were never touched.
      s.tray.reset();
    } else {
      s.images.reset();
    }
    CapturedStdout out;
    SystemTray tray(s);
    // Either start prints the unavailable line and returns; the later stop prints nothing, since
    // no loop ran.
    c.async ? tray.start_async() : tray.start();
    tray.stop();
    EXPECT_EQ(out.lines(), std::vector<std::string>{UNAVAILABLE_LINE});
    EXPECT_TRUE(tray_->icons().empty());
    EXPECT_TRUE(images_->open_attempts().empty());
    EXPECT_TRUE(images_->drawings().empty());
    EXPECT_TRUE(named_.snapshot().empty());
  }
}

TEST_F(SystemTrayTest, StartRunsTheLoopOnTheCallingThreadUntilStopped) {
  CapturedStdout out;
  SystemTray tray(services());
  std::thread::id caller;
  std::thread runner([&] {
    caller = std::this_thread::get_id();
    tray.start();
  });
  std::shared_ptr<FakeTrayIconState> icon;
  // start blocks the runner thread, so the test polls for the icon: 500 tries at 10 ms give about
  // 5 seconds.
  for (int i = 0; i < 500 && !(icon = tray_->last_icon()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(icon);
  if (!icon->wait_until_running(5.0)) {
    // Stop and join before FAIL returns, because destroying a joinable std::thread calls
    // std::terminate.
    tray.stop();
    runner.join();
    FAIL() << "the loop did not start";
  }
  tray.stop();
  EXPECT_TRUE(icon->wait_until_finished(5.0));
  runner.join();
  // With start, the loop runs on the calling thread itself, and its start line differs from the
  // asynchronous one.
  EXPECT_EQ(icon->loop_thread(), caller);
  EXPECT_TRUE(named_.snapshot().empty());  // start() leaves the caller's thread name alone
  EXPECT_EQ(out.lines(), (std::vector<std::string>{STARTED_LINE, STOPPED_LINE}));
}

TEST_F(SystemTrayTest, AFailureToCreateTheIconReachesTheCaller) {
  // Makes the fake facility's icon creation fail.
  tray_->fail_creation("no tray today");
  CapturedStdout out;
  SystemTray tray(services());
  // The failure leaves start_async as a std::runtime_error; no line is printed and no thread gets
  // named.
  EXPECT_THROW(tray.start_async(), std::runtime_error);
  tray.stop();
  EXPECT_TRUE(out.lines().empty());
  EXPECT_TRUE(named_.snapshot().empty());
}

TEST_F(SystemTrayTest, AFailingWatchCallbackKeepsTheFlipButSkipsTheRefresh) {
  std::vector<bool> seen;
  // Only the first call throws; later calls just record the value passed in.
  SystemTray tray(services(), nullptr, nullptr, [&](bool enabled) {
    seen.push_back(enabled);
    if (seen.size() == 1) throw std::runtime_error("watcher refused");
  });
  auto icon = start(tray);
  ASSERT_TRUE(icon);

  ASSERT_TRUE(icon->click(WATCH));
  EXPECT_EQ(icon->action_failures(), std::vector<std::string>{"watcher refused"});
  EXPECT_EQ(icon->labels()[WATCH], WATCH_ON);  // not refreshed after the failure
  // Still only the first build: the refresh after a failed callback is skipped.
  EXPECT_EQ(icon->menu_builds(), 1);
  ASSERT_TRUE(icon->click(WATCH));              // the loop carries on
  // The second call receives true, so the state had already flipped to false when the first call
  // threw.
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  EXPECT_EQ(icon->labels()[WATCH], WATCH_ON);
  EXPECT_EQ(icon->menu_builds(), 2);

  tray.stop();
  EXPECT_TRUE(icon->wait_until_finished(5.0));
}

TEST_F(SystemTrayTest, DefaultConstructionUsesTheProcessFacilitiesAndInstallationFolder) {
  using desktop_client::platform::Facilities;
  // The process-wide facilities and project root are saved here and put back at the end, since the
  // cases below replace both.
  const Facilities saved = desktop_client::platform::process_facilities();
  const std::string saved_root = desktop_client::core::PROJECT_ROOT();
  fs::create_directories(install_.path() / "desktop_client" / "assets");
  // The file starts with the 8-byte PNG signature, so the fake library can open it as an image.
  testsupport::write_file(install_.path() / "desktop_client" / "assets" / "icon.png",
                          std::string("\x89PNG\r\n\x1a\n", 8) + "from the installation folder");

  struct Case {
    bool tray, images, supported;
  };
  // Tray support needs both facilities; with either one missing, nothing is built.
  for (const Case& c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    SCOPED_TRACE(std::to_string(c.tray) + std::to_string(c.images));
    Facilities f;
    if (c.tray) f.tray = tray_;
    if (c.images) f.images = images_;
    f.name_thread = [this](const std::string& name) { named_.add(name); };
    desktop_client::platform::install_facilities(f);
    desktop_client::core::set_project_root(install_.str());
    EXPECT_EQ(desktop_client::core::HAS_TRAY_SUPPORT(), c.supported);

    CapturedStdout out;
    std::shared_ptr<FakeTrayIconState> icon;
    {
      // The inner block destroys the tray before the printed lines are checked.
      SystemTray tray;
      tray.start_async();
      if (c.supported) {
        icon = tray_->last_icon();
        ASSERT_TRUE(icon);
        EXPECT_TRUE(icon->wait_until_running(5.0));
        tray.stop();
        EXPECT_TRUE(icon->wait_until_finished(5.0));
      }
    }
    if (c.supported) {
      EXPECT_EQ(out.lines(), (std::vector<std::string>{ASYNC_LINE, STOPPED_LINE}));
      EXPECT_EQ(images_->open_attempts(),
                std::vector<std::string>{testsupport::text(install_.path() / "desktop_client" / "assets" / "icon.png")});
      EXPECT_EQ(named_.snapshot(), std::vector<std::string>{"system-tray"});
    } else {
      EXPECT_EQ(out.lines(), std::vector<std::string>{UNAVAILABLE_LINE});
    }
  }
  desktop_client::platform::install_facilities(saved);
  desktop_client::core::set_project_root(saved_root);
}

// ---- the tray image ---------------------------------------------------------------------------

const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";
// PNG and ICO start with their formats' header bytes. TEXT starts with neither, and the cases
// treat it as unreadable.
const std::string ICO = std::string("\0\0\1\0", 4) + "ico body, longer";
const std::string TEXT = "just some text, not a picture";

TEST_F(SystemTrayTest, TrayImageComesFromTheFirstReadableCandidate) {
  const fs::path png = fs::path("desktop_client") / "assets" / "icon.png";
  const fs::path ico = fs::path("desktop_client") / "assets" / "icon.ico";
  const fs::path www = fs::path("www") / "assets" / "favicon-256.png";
  struct File {
    fs::path path;
    std::string bytes;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::vector<fs::path> expected_attempts;
    std::optional<fs::path> chosen;  // nullopt: the drawn picture
  };
  // Candidates are tried as icon.png, icon.ico, then the www favicon, and expected_attempts lists
  // what is tried up to the first that opens. Writing png / "x" makes icon.png a folder, which is
  // still tried before ico is chosen. Absent files are never handed to the image library, so with
  // no files there are no attempts.
  const std::vector<Case> cases = {
      {"png first", {{png, PNG}, {ico, ICO}, {www, PNG}}, {png}, png},
      {"unreadable png falls to ico", {{png, TEXT}, {ico, ICO}, {www, PNG}}, {png, ico}, ico},
      {"only www", {{www, PNG}}, {www}, www},
      {"folder named icon.png is passed over", {{png / "x", TEXT}, {ico, ICO}}, {png, ico}, ico},
      {"nothing readable", {{png, TEXT}, {ico, TEXT}, {www, TEXT}}, {png, ico, www}, std::nullopt},
      {"no files", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir install;
    for (const File& f : c.files) {
      fs::create_directories((install.path() / f.path).parent_path());
      testsupport::write_file(install.path() / f.path, f.bytes);
    }
    auto images = std::make_shared<FakeImageLibrary>();
    auto facility = std::make_shared<FakeTrayFacility>();
    CapturedStdout out;
    SystemTray tray(TrayServices{facility, images, install.str(), nullptr});
    tray.start_async();
    // The picture is fixed before the loop starts, so stopping right away still leaves it on the
    // fake icon.
    tray.stop();
    EXPECT_EQ(out.lines(), (std::vector<std::string>{ASYNC_LINE, STOPPED_LINE}));

    std::vector<std::string> expected_attempts;
    for (const fs::path& p : c.expected_attempts) expected_attempts.push_back(testsupport::text(install.path() / p));
    EXPECT_EQ(images->open_attempts(), expected_attempts);

    auto icon = facility->last_icon();
    ASSERT_TRUE(icon);
    const Image& image = icon->image();
    if (c.chosen) {
      auto opened = images->opened_image(testsupport::text(install.path() / *c.chosen));
      ASSERT_TRUE(opened);
      // The icon carries the pixels of the candidate that opened, and nothing is drawn.
      EXPECT_EQ(image.pixels, opened->pixels);
      EXPECT_TRUE(images->drawings().empty());
    } else {
      // With no usable file the picture is drawn: a transparent 64 by 64 canvas, a filled circle
      // inset by 4 pixels on each side (4 to 60), and a white ring from 16 to 48, drawn 4 pixels
      // wide.
      EXPECT_EQ(image.width, 64);
      EXPECT_EQ(image.height, 64);
      const auto drawings = images->drawings();
      ASSERT_EQ(drawings.size(), 3u);
      EXPECT_EQ(drawings[0].kind, "create");
      EXPECT_EQ(std::vector<int>({drawings[0].x1, drawings[0].y1}), std::vector<int>({64, 64}));
      EXPECT_EQ(std::vector<int>({drawings[0].colour.r, drawings[0].colour.g, drawings[0].colour.b,
                                  drawings[0].colour.a}),
                std::vector<int>({0, 0, 0, 0}));
      EXPECT_EQ(drawings[1].kind, "fill_ellipse");
      EXPECT_EQ(std::vector<int>({drawings[1].x0, drawings[1].y0, drawings[1].x1, drawings[1].y1}),
                std::vector<int>({4, 4, 60, 60}));
      EXPECT_EQ(std::vector<int>({drawings[1].colour.r, drawings[1].colour.g, drawings[1].colour.b,
                                  drawings[1].colour.a}),
                std::vector<int>({16, 185, 129, 255}));
      EXPECT_EQ(drawings[2].kind, "outline_ellipse");
      EXPECT_EQ(std::vector<int>({drawings[2].x0, drawings[2].y0, drawings[2].x1, drawings[2].y1}),
                std::vector<int>({16, 16, 48, 48}));
      EXPECT_EQ(std::vector<int>({drawings[2].colour.r, drawings[2].colour.g, drawings[2].colour.b,
                                  drawings[2].colour.a}),
                std::vector<int>({255, 255, 255, 255}));
      EXPECT_EQ(drawings[2].width, 4);
    }
    // Waits for the loop to end before this case's temporary folder goes away.
    EXPECT_TRUE(icon->wait_until_finished(5.0));
  }
}

}  // namespace
