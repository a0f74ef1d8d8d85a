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
using webkit_harness::PageServer;
using webkit_harness::wait_until;

const std::string kPlainPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Page title</title>"
    "<script>window.__seenAtParse = typeof window.kestrune;</script></head>"
    "<body><p>page</p></body></html>";

// A gate an operation waits at until the test opens it (bounded, so nothing hangs).
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait(double seconds = 20) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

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
  // The loop runs on this thread while drive() runs on a second one; the window is destroyed
  // when drive ends, or after a limit in any case.
  void run(const std::function<void()>& drive, double limit_seconds = 90) {
    std::atomic<bool> finished{false};
    std::thread driver([&] {
      try {
        if (!wait_until([&] { return window->is_open(); }, 40)) {
          ADD_FAILURE() << "the window never came on screen";
        } else {
          drive();
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "session step failed: " << e.what();
      }
      finished.store(true);
      window->destroy();
    });
    std::thread guard([&] {
      if (!wait_until([&] { return finished.load(); }, limit_seconds)) {
        ADD_FAILURE() << "session ran past its limit";
        window->destroy();
      }
    });
    try {
      facility->start(gui());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "start failed: " << e.what();
      finished.store(true);
    }
    driver.join();
    guard.join();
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

// The page's view of one call: [resolved?, value or error message, rejected with an Error?].
std::string call_script(const std::string& call) {
  return "try { const value = await " + call +
         "; return [true, value, false]; }"
         " catch (e) { return [false, String(e && e.message), e instanceof Error]; }";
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

TEST(DevtoolsBridge, AllowedPageCallsOperationsOnWorkerThreads) {
  PageServer server;
  server.page("/page.html", kPlainPage);
  Fixture f(page_at(server.url("/page.html"), {server.origin()}));

  const auto main_thread = std::this_thread::get_id();
  std::mutex threads_mutex;
  std::set<std::thread::id> threads;
  Gate slow_gate;
  std::atomic<bool> slow_running{false};
  f.window->expose("echo", [&](const Json& args) {
    std::lock_guard lock(threads_mutex);
    threads.insert(std::this_thread::get_id());
    return Json{{"args", args}};
  });
  f.window->expose("fail", [](const Json&) -> Json {
    throw std::runtime_error("上传失败: HTTP 500 \"quoted\" </script>\u2028");
  });
  f.window->expose("slow", [&](const Json&) -> Json {
    slow_running.store(true);
    slow_gate.wait();
    return "slow done";
  });

  f.run([&] {
    wait_loaded(*f.window, server.origin());
    // The bridge was there before the page's first script.
    EXPECT_EQ(f.window->run_script("return window.__seenAtParse"), "object");
    EXPECT_EQ(f.window->run_script(call_script("window.kestrune.echo()")),
              Json::parse(R"([true, {"args": []}, false])"));
    EXPECT_EQ(f.window->run_script(call_script(
                  "window.kestrune.echo(1, 'two', {three: [3, 4.5]}, null, '中文 \\u2028 \"')")),
              Json::parse(R"([true, {"args": [1, "two", {"three": [3, 4.5]}, null,
                                    "中文 \u2028 \""]}, false])"));
    EXPECT_EQ(f.window->run_script(call_script("window.kestrune.fail({path: 'x'})")),
              Json::array({false, "上传失败: HTTP 500 \"quoted\" </script>\u2028", true}));
    const Json unknown = f.window->run_script(call_script("window.kestrune.no_such_thing()"));
    EXPECT_EQ(unknown[0], false);
    EXPECT_EQ(unknown[2], true);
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

    // A blocked call does not hold up the next one.
    f.window->run_script("window.__slow = window.kestrune.slow(); return null");
    ASSERT_TRUE(wait_until([&] { return slow_running.load(); }));
    EXPECT_EQ(f.window->run_script(call_script("window.kestrune.echo('meanwhile')"))[0], true);
    slow_gate.open();
    EXPECT_EQ(f.window->run_script(call_script("window.__slow")),
              Json::parse(R"([true, "slow done", false])"));
  });

  std::lock_guard lock(threads_mutex);
  EXPECT_FALSE(threads.empty());
  EXPECT_EQ(threads.count(main_thread), 0u);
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
  const std::string child =
      "<!DOCTYPE html><html><body><script>"
      "(async () => {"
      "  const out = {};"
      "  try { await window.kestrune.get_version(); out.own = 'resolved'; }"
      "  catch (e) { out.own = e.message; }"
      "  try { await window.parent.kestrune.get_version(); out.parent = 'resolved'; }"
      "  catch (e) { out.parent = String(e.name); }"
      "  out.binding = typeof window.__kestrune_send;"
      "  document.dispatchEvent(new CustomEvent('kestrune-bridge-call',"
      "    {detail: JSON.stringify({id: 1, name: 'get_version', args: []})}));"
      "  try { window.parent.document.dispatchEvent(new CustomEvent('kestrune-bridge-call',"
      "    {detail: JSON.stringify({id: 2, name: 'get_version', args: []})})); out.forged = 'sent'; }"
      "  catch (e) { out.forged = String(e.name); }"
      "  window.parent.postMessage(JSON.stringify(out), '*');"
      "})();"
      "</script></body></html>";
  foreign.page("/child.html", child);
  allowed.page("/child.html", child);
  foreign.page("/page.html", kPlainPage);
  allowed.page("/page.html", kPlainPage);
  allowed.page("/frames.html",
               "<!DOCTYPE html><html><body><script>"
               "window.__reports = [];"
               "window.addEventListener('message', (e) => window.__reports.push(JSON.parse(e.data)));"
               "</script>"
               "<iframe src=\"" + foreign.url("/child.html") + "\"></iframe>"
               "<iframe src=\"/child.html\"></iframe>"
               "</body></html>");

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

  {
    Fixture f(page_at(allowed.url("/frames.html"), {allowed.origin()}));
    std::atomic<int> calls{0};
    f.window->expose("get_version", [&](const Json&) -> Json {
      ++calls;
      return "1.0.4";
    });
    f.run([&] {
      wait_loaded(*f.window, allowed.origin());
      ASSERT_TRUE(wait_until([&] {
        return f.window->run_script("return window.__reports.length") == 2;
      }, 20));
      const Json reports = f.window->run_script("return window.__reports");
      int same_origin = 0;
      for (const auto& report : reports) {
        EXPECT_EQ(report["own"], "not allowed") << report.dump();
        EXPECT_EQ(report["binding"], "undefined") << report.dump();
        if (report["parent"] == "resolved") {
          ++same_origin;
        } else {
          EXPECT_EQ(report["parent"], "SecurityError") << report.dump();
          EXPECT_EQ(report["forged"], "SecurityError") << report.dump();
        }
      }
      EXPECT_EQ(same_origin, 1);
      EXPECT_EQ(f.window->run_script(call_script("window.kestrune.get_version()"))[0], true);
    });
    // The top frame's call, the same-origin frame's call through its parent and its forged
    // event on the parent's document; the foreign frame reached nothing.
    EXPECT_EQ(calls.load(), 3);
  }
}

TEST(DevtoolsBridge, AnswersForAReplacedPageAreDropped) {
  PageServer server;
  server.page("/one.html", kPlainPage);
  server.page("/two.html", kPlainPage);
  Fixture f(page_at(server.url("/one.html"), {server.origin()}));
  Gate old_gate;
  Gate new_gate;
  std::atomic<bool> old_running{false};
  std::atomic<bool> new_running{false};
  f.window->expose("old_call", [&](const Json&) -> Json {
    old_running.store(true);
    old_gate.wait();
    return "answer for page one";
  });
  f.window->expose("new_call", [&](const Json&) -> Json {
    new_running.store(true);
    new_gate.wait();
    return "answer for page two";
  });
  f.run([&] {
    wait_loaded(*f.window, server.url("/one.html"));
    f.window->run_script("window.kestrune.old_call(); return null");
    ASSERT_TRUE(wait_until([&] { return old_running.load(); }));
    f.window->load(server.url("/two.html"));
    wait_loaded(*f.window, server.url("/two.html"));
    // Page two's first call also has id 1: a stale answer would settle it.
    f.window->run_script(
        "window.__result = 'pending';"
        "window.kestrune.new_call().then(v => { window.__result = v; });"
        "return null");
    ASSERT_TRUE(wait_until([&] { return new_running.load(); }));
    old_gate.open();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(f.window->run_script("return window.__result"), "pending");
    new_gate.open();
    EXPECT_TRUE(wait_until(
        [&] { return f.window->run_script("return window.__result") == "answer for page two"; }));
  });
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
