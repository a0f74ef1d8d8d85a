// The offline page's script in the real engine. A test script injected before the page's own
// scales its timers down (the page stays as it is), records every state the status box shows
// and every timer the page asks for, and holds the navigation timer until the test lets it go.

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop_client/offline_page.hpp"
#include "support/support.hpp"
#include "webkit_harness.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace webkit_harness;
using desktop_client::get_offline_html;
using desktop_client::platform::linux_impl::make_webkit_webview;

constexpr double kScale = 1.0 / 25;  // 3000 ms -> 120 ms
constexpr int kDotPaceMs = 100;  // how often the page redraws the pulsing dot

std::string probe_script() {
  return R"JS((function () {
  var scale = )JS" + std::to_string(kScale) + R"JS(;
  var realTimeout = window.setTimeout.bind(window);
  var realInterval = window.setInterval.bind(window);
  window.__timers = [];
  window.__held = null;
  window.__release = function () { var f = window.__held; window.__held = null; if (f) f(); };
  window.setTimeout = function (fn, ms) {
    window.__timers.push(['timeout', ms]);
    if (ms === 500) { window.__held = fn; return 0; }
    return realTimeout(fn, (ms || 0) * scale);
  };
  window.setInterval = function (fn, ms) {
    // The dot's pacing timer is no check: it runs as it is.
    if (ms === )JS" + std::to_string(kDotPaceMs) + R"JS() return realInterval(fn, ms);
    window.__timers.push(['interval', ms]);
    return realInterval(fn, (ms || 0) * scale);
  };
  window.__states = [];
  document.addEventListener('DOMContentLoaded', function () {
    var box = document.getElementById('statusBox');
    var text = document.getElementById('statusText');
    var info = document.getElementById('retryInfo');
    function record() {
      var state = [box.className, text.textContent, info.textContent];
      var last = window.__states[window.__states.length - 1];
      if (!last || last.join('\n') !== state.join('\n')) window.__states.push(state);
    }
    record();
    new MutationObserver(record).observe(document.body,
      { subtree: true, childList: true, characterData: true, attributes: true });
  });
})();
)JS";
}

Json state(const std::string& cls, const std::string& text, const std::string& info) {
  return Json::array({cls, text, info});
}
const Json kWaiting = state("status", "正在连接服务器...", "自动重试中...");
const Json kGivenUp = state("status", "无法连接服务器", "请检查网络连接或联系管理员");
Json retrying(int count) {
  return state("status connecting", "正在连接服务器...", "已重试 " + std::to_string(count) + " 次");
}

// The installation folder of the build (with its logo), or an empty one.
std::string install_dir() {
  const char* app = std::getenv("TALLOWIN_APP_DIR");
  return app != nullptr && fs::exists(app) ? app : fs::temp_directory_path().string();
}

struct OfflineSession {
  testsupport::TempDir storage;
  std::shared_ptr<WebViewFacility> facility = make_webkit_webview();
  std::shared_ptr<WebkitWindow> window;
  std::atomic<int> calls{0};

  // answer(n) answers the n-th health check (from 1); it may throw to reject the call.
  OfflineSession(std::function<Json(int)> answer, bool probe = true) {
    WindowOptions o;
    o.title = "Tallowin | Kestrune 研发费用合规助手";
    o.html = get_offline_html(install_dir());
    o.width = 1400;
    o.height = 900;
    o.min_width = 800;
    o.min_height = 600;
    o.background_color = "#0F172A";
    window = std::dynamic_pointer_cast<WebkitWindow>(facility->create_window(o));
    window->expose("check_backend_health", [this, answer](const Json& args) -> Json {
      EXPECT_EQ(args, Json::array());  // called without argument
      return answer(++calls);
    });
    if (probe) window->add_user_script(probe_script());
  }
  void run(const std::function<void()>& drive) {
    GuiOptions gui;
    gui.storage_path = storage.str();
    run_session(*facility, window, gui, drive, 120);
  }
  Json states() { return window->run_script("return window.__states"); }
  bool shows(const Json& wanted) {
    const Json all = states();
    return !all.empty() && all.back() == wanted;
  }
  // Whether the status box has shown wanted at some point since the from-th state.
  bool showed_since(size_t from, const Json& wanted) {
    const Json all = states();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i] == wanted) return true;
    }
    return false;
  }
};

Json failed_check(int n) {
  // Rejections and answers without "ok" true both count as failed checks.
  if (n % 3 == 0) throw std::runtime_error("connection refused");
  if (n % 3 == 1) return Json{{"ok", false}, {"url", nullptr}};
  return nullptr;  // an empty answer
}

TEST(OfflinePageScript, GivesUpAtTheSixtiethFailedCheck) {
  OfflineSession s(failed_check);
  s.run([&] {
    wait_loaded(*s.window);
    ASSERT_TRUE(wait_until([&] { return s.shows(kGivenUp); }, 30));
    // Polling has stopped: no further check starts in the next periods. (On a busy machine
    // a few checks may still have been in flight when the 60th failure came back.)
    const int calls = s.calls.load();
    EXPECT_GE(calls, 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(s.calls.load(), calls);

    Json expected = Json::array({kWaiting});
    for (int n = 1; n <= 59; ++n) expected.push_back(retrying(n));
    expected.push_back(kGivenUp);
    EXPECT_EQ(s.states(), expected);
    // One repeating 3000 ms timer and one 1000 ms check at start, nothing else.
    EXPECT_EQ(s.window->run_script("return window.__timers"),
              Json::parse(R"([["interval", 3000], ["timeout", 1000]])"));
  });
}

TEST(OfflinePageScript, SuccessAfterFailuresNavigatesHalfASecondLater) {
  PageServer server;
  server.page("/chat", "<!DOCTYPE html><html><body>chat</body></html>");
  const std::string chat = server.url("/chat");
  OfflineSession s([&](int n) -> Json {
    if (n <= 20) return failed_check(n);
    return Json{{"ok", true}, {"url", chat}};
  });
  s.run([&] {
    wait_loaded(*s.window);
    const Json connected = state("status connected", "服务器已连接！正在跳转...", "");
    ASSERT_TRUE(wait_until([&] { return s.shows(connected); }, 30));
    const Json states = s.states();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2], retrying(20));
    // The repeating timer was stopped, and the navigation waits for a 500 ms timer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // stragglers come back
    const int calls = s.calls.load();
    EXPECT_GE(calls, 21);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(s.calls.load(), calls);
    EXPECT_EQ(s.window->run_script("return window.__timers[window.__timers.length - 1]"),
              Json::parse(R"(["timeout", 500])"));
    EXPECT_EQ(s.window->committed_uri(), "about:blank");
    s.window->run_script("window.__release(); return null");
    EXPECT_TRUE(wait_until([&] { return s.window->committed_uri() == chat; }));
  });
}

TEST(OfflinePageScript, ManualRetryResetsTheCount) {
  OfflineSession s(failed_check);
  s.run([&] {
    wait_loaded(*s.window);
    // Pressed while polling: the count starts again and a check runs at once.
    ASSERT_TRUE(wait_until([&] { return s.showed_since(0, retrying(5)); }, 30));
    size_t mark = s.states().size();
    s.window->run_script("document.querySelector('.retry-btn').click(); return null");
    ASSERT_TRUE(wait_until([&] { return s.showed_since(mark, retrying(1)); }, 10));
    // Pressed after giving up: polling starts again from one.
    ASSERT_TRUE(wait_until([&] { return s.shows(kGivenUp); }, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // stragglers come back
    const int calls_at_give_up = s.calls.load();
    mark = s.states().size();
    s.window->run_script("document.querySelector('.retry-btn').click(); return null");
    ASSERT_TRUE(wait_until([&] { return s.showed_since(mark, retrying(1)); }, 10));
    ASSERT_TRUE(wait_until([&] { return s.showed_since(mark, retrying(3)); }, 10));
    EXPECT_GE(s.calls.load(), calls_at_give_up + 3);
    // The count started again from one: nothing between the press and "1" but the press.
    const Json after = s.states();
    EXPECT_EQ(after[mark], retrying(1));
    const Json timers = s.window->run_script("return window.__timers");
    int intervals = 0;
    for (const auto& t : timers) {
      if (t == Json::parse(R"(["interval", 3000])")) ++intervals;
    }
    EXPECT_EQ(intervals, 3);  // at load and at each press
  });
}

TEST(OfflinePageScript, DotPulsesAtAPacedRateAndStopsWhenConnected) {
  PageServer server;
  server.page("/chat", "<!DOCTYPE html><html><body>chat</body></html>");
  const std::string chat = server.url("/chat");
  std::atomic<bool> up{false};
  OfflineSession s([&](int n) -> Json {
    if (!up.load()) return failed_check(n);
    return Json{{"ok", true}, {"url", chat}};
  });
  const std::string pulse =
      "const a = document.querySelector('.dot').getAnimations()"
      ".filter(x => x.animationName === 'pulse');";
  s.run([&] {
    wait_loaded(*s.window);
    ASSERT_TRUE(wait_until([&] { return s.showed_since(0, retrying(1)); }, 10));
    // The pulse is stepped by the page's timer; no animation runs on the engine's clock.
    ASSERT_TRUE(wait_until([&] {
      return s.window->run_script("return document.querySelector('.dot').getAnimations().length === 0 &&"
                                  "  document.querySelector('.dot').style.opacity !== ''") == true;
    }, 5));
    // It still pulses between 1 and 0.4 on the 2 s curve.
    double lowest = 1, highest = 0;
    for (int i = 0; i < 25; ++i) {
      const double opacity = std::stod(s.window->run_script(
          "return getComputedStyle(document.querySelector('.dot')).opacity").get<std::string>());
      EXPECT_GE(opacity, 0.4 - 1e-6);
      EXPECT_LE(opacity, 1 + 1e-6);
      lowest = std::min(lowest, opacity);
      highest = std::max(highest, opacity);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(lowest, 0.6);
    EXPECT_GT(highest, 0.8);
    // Connected: the dot is steady.
    up.store(true);
    const Json connected = state("status connected", "服务器已连接！正在跳转...", "");
    ASSERT_TRUE(wait_until([&] { return s.shows(connected); }, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kDotPaceMs));
    EXPECT_EQ(s.window->run_script(pulse + "return a.length"), 0);
    EXPECT_EQ(s.window->run_script("return getComputedStyle(document.querySelector('.dot')).opacity"),
              "1");
  });
}

// Runs a program with arguments passed as a vector; its exit status, or -1.
int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OfflinePageScript, RendersAndIsSavedAsAScreenshot) {
  const char* build = std::getenv("TALLOWIN_BINARY_DIR");
  const fs::path folder = fs::path(build != nullptr ? build : ".") / "screenshots";
  fs::create_directories(folder);
  OfflineSession s([](int) -> Json { return Json{{"ok", false}, {"url", nullptr}}; }, false);
  s.run([&] {
    wait_loaded(*s.window);
    // Fonts in place and the first failed check shown.
    s.window->run_script("await document.fonts.ready; return null");
    ASSERT_TRUE(wait_until([&] {
      return s.window->run_script("return document.getElementById('retryInfo').textContent") ==
             "已重试 1 次";
    }));
    EXPECT_EQ(s.window->title(), "Tallowin | Kestrune 研发费用合规助手");
    const bool has_logo = fs::exists(fs::path(install_dir()) / "desktop_client" / "assets");
    EXPECT_EQ(s.window->run_script("return document.querySelectorAll('img.logo').length"),
              has_logo ? 1 : 0);
    if (has_logo) {
      // The data address decodes to a real picture.
      EXPECT_GT(s.window->run_script("return document.querySelector('img.logo').naturalWidth"),
                0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // colour transitions end
    s.window->save_snapshot((folder / "offline.png").string());
    EXPECT_GT(fs::file_size(folder / "offline.png"), 10000u);
    // The whole screen too, window frame and background included, when ImageMagick is there.
    run_program({"import", "-window", "root", (folder / "offline-screen.png").string()});
  });
}

}  // namespace
