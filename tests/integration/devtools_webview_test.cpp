// The DevTools-protocol web view driving the real Chromium under the test's own display.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "desktop_client/platform/devtools/devtools_webview.hpp"
#include "desktop_client/platform/linux/chromium_launcher.hpp"
#include "support/support.hpp"
#include "bridge_checks.hpp"
#include "webkit_harness.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_client::Json;
using desktop_client::platform::GuiOptions;
using desktop_client::platform::WebViewFacility;
using desktop_client::platform::WindowOptions;
using desktop_client::platform::devtools::DevtoolsWindow;
using desktop_client::platform::devtools::make_devtools_webview;
using desktop_client::platform::linux_impl::make_chromium_launcher;
using desktop_client::platform::linux_impl::make_glib_gui_host;
using bridge_checks::call_script;
using bridge_checks::kPlainPage;
using webkit_harness::PageServer;
using webkit_harness::wait_until;

struct Fixture {
  testsupport::TempDir storage;
  std::shared_ptr<WebViewFacility> facility =
      make_devtools_webview(make_chromium_launcher(), make_glib_gui_host());
  std::shared_ptr<DevtoolsWindow> window;

  explicit Fixture(WindowOptions options) {
    if (options.title.empty()) options.title = "Tallowin test";
    window = std::dynamic_pointer_cast<DevtoolsWindow>(facility->create_window(options));
  }
  GuiOptions gui() const {
    GuiOptions g;
    g.storage_path = (storage.path() / "webview_data").string();
    return g;
  }
  void run(const std::function<void()>& drive, double limit_seconds = 90) {
    // A cold browser start on a loaded machine takes long before its window shows.
    webkit_harness::run_session(*facility, window, gui(), drive, limit_seconds, 40);
  }
};

WindowOptions page_at(const std::string& url, std::vector<std::string> origins) {
  WindowOptions o;
  o.url = url;
  o.width = 1000;
  o.height = 700;
  o.background_color = "#0F172A";
  o.bridge_origins = std::move(origins);
  return o;
}

void wait_loaded(DevtoolsWindow& window, const std::string& url_prefix) {
  ASSERT_TRUE(wait_until([&] {
    if (window.committed_url().rfind(url_prefix, 0) != 0) return false;
    try {
      return window.run_script("return document.readyState") == "complete";
    } catch (const std::exception&) {
      return false;
    }
  }, 30)) << "last address: " << window.committed_url();
}

TEST(DevtoolsBridge, ServiceAnswersReachThePageAsItReadsThemItself) {
  bridge_checks::check_service_answers_session<Fixture>(
      page_at, [](auto& window, const std::string& prefix) { wait_loaded(window, prefix); });
}

TEST(DevtoolsBridge, AllowedPageCallsOperationsOnWorkerThreads) {
  PageServer server;
  server.page("/page.html", kPlainPage);
  Fixture f(page_at(server.url("/page.html"), {server.origin()}));
  bridge_checks::WorkerCalls calls;
  calls.expose_on(*f.window);

  f.run([&] {
    wait_loaded(*f.window, server.origin());
    calls.check_calls(*f.window);
    // Too large or too deep: refused with the bound's name, never a hang.
    EXPECT_EQ(f.window->run_script(call_script("window.kestrune.echo('x'.repeat(5 * 1024 * 1024))")),
              Json::parse(R"([false, "message too large", true])"));
    EXPECT_EQ(f.window->run_script(call_script(
                  "window.kestrune.echo('中'.repeat(2 * 1024 * 1024))")),
              Json::parse(R"([false, "message too large", true])"));
    EXPECT_EQ(f.window->run_script(call_script(
                  "(() => { let a = []; for (let i = 0; i < 500; i++) a = [a];"
                  " return window.kestrune.echo(a); })()")),
              Json::parse(R"([false, "arguments nested too deeply", true])"));
    // The binding itself is out of the page's reach.
    EXPECT_EQ(f.window->run_script("return typeof window.__kestrune_send"), "undefined");
  });
  calls.check_threads();
}

TEST(DevtoolsBridge, InlineDocumentMayCallButAnotherDataPageMayNot) {
  WindowOptions o;
  o.html = "<!DOCTYPE html><html><head><title>inline 中文</title></head><body>inline</body></html>";
  Fixture f(o);
  std::atomic<int> calls{0};
  f.window->expose("get_version", [&](const Json&) -> Json {
    ++calls;
    return "1.0.4";
  });
  f.run([&] {
    wait_loaded(*f.window, "data:");
    EXPECT_EQ(f.window->run_script("return document.title"), "inline 中文");
    EXPECT_EQ(f.window->run_script(call_script("window.kestrune.get_version()")),
              Json::parse(R"([true, "1.0.4", false])"));
    // The same document loaded again is not the load this window started itself.
    const int loads = f.window->page_loads();
    f.window->load(f.window->committed_url());
    ASSERT_TRUE(wait_until([&] { return f.window->page_loads() > loads; }));
    wait_loaded(*f.window, "data:");
    EXPECT_EQ(f.window->run_script(call_script("window.kestrune.get_version()")),
              Json::parse(R"([false, "not allowed", true])"));
  });
  EXPECT_EQ(calls.load(), 1);
}

TEST(DevtoolsBridge, OtherOriginsAndChildFramesAreRefused) {
  PageServer allowed;
  PageServer foreign;
  bridge_checks::serve_frames(allowed, foreign, "window.__kestrune_send");
  foreign.page("/page.html", kPlainPage);
  allowed.page("/page.html", kPlainPage);

  {
    Fixture f(page_at(foreign.url("/page.html"), {allowed.origin()}));
    std::atomic<int> calls{0};
    f.window->expose("get_version", [&](const Json&) -> Json {
      ++calls;
      return "1.0.4";
    });
    f.run([&] {
      wait_loaded(*f.window, foreign.origin());
      EXPECT_EQ(f.window->run_script(call_script("window.kestrune.get_version()")),
                Json::parse(R"([false, "not allowed", true])"));
      // Moving on to an allowed page gives the bridge back.
      f.window->load(allowed.url("/page.html"));
      wait_loaded(*f.window, allowed.origin());
      EXPECT_EQ(f.window->run_script(call_script("window.kestrune.get_version()"))[0], true);
    });
    EXPECT_EQ(calls.load(), 1);
  }

  // Child frames of an allowed page, of a foreign origin and of the page's own origin.
  bridge_checks::check_child_frames_session<Fixture>(
      page_at(allowed.url("/frames.html"), {allowed.origin()}), allowed.origin(),
      [](auto& window, const std::string& prefix) { wait_loaded(window, prefix); });
}

TEST(DevtoolsBridge, AnswersForAReplacedPageAreDropped) {
  PageServer server;
  server.page("/one.html", kPlainPage);
  server.page("/two.html", kPlainPage);
  Fixture f(page_at(server.url("/one.html"), {server.origin()}));
  bridge_checks::check_replaced_page_gets_no_answer(
      f, server, [&](const std::string& address) { wait_loaded(*f.window, address); });
}

TEST(DevtoolsWindow, DestroyedBeforeTheLoopStartsNoBrowserStarts) {
  WindowOptions o;
  o.html = "<p>never</p>";
  Fixture f(o);
  f.window->destroy();
  const auto begin = std::chrono::steady_clock::now();
  f.facility->start(f.gui());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(f.storage.path() / "webview_data"));
}

TEST(DevtoolsWindow, MissingBrowserIsAClearStartError) {
  testsupport::TempDir dir;
  ::setenv("TALLOWIN_CHROMIUM", (dir.path() / "no-such-browser").c_str(), 1);
  WindowOptions o;
  o.html = "<p>x</p>";
  Fixture f(o);
  try {
    f.facility->start(f.gui());
    ADD_FAILURE() << "start succeeded without a browser";
  } catch (const desktop_client::platform::devtools::BrowserUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-browser"), std::string::npos) << e.what();
  }
  ::unsetenv("TALLOWIN_CHROMIUM");
}

}  // namespace
