// The DevTools-protocol web view driving the real Chromium under the test's own display.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Bundles one test's browser-profile folder, the DevTools web view facility built over a Chromium
// launcher and a GUI host, and the single window that facility creates. Members are destroyed in
// reverse order, so the window and facility go before the temporary folder they store into is
// removed.
struct Fixture {
  testsupport::TempDir storage;
  std::shared_ptr<WebViewFacility> facility;
  std::shared_ptr<DevtoolsWindow> window;

  // The GLib host is the default. The dialog test passes a plain host so it can intercept folder
  // dialogs. The window is created here, before any session runs, so tests can expose operations
  // on it first.
  explicit Fixture(WindowOptions options,
                   std::shared_ptr<desktop_client::platform::devtools::GuiHost> host = make_glib_gui_host())
      : facility(make_devtools_webview(make_chromium_launcher(), std::move(host))) {
    // An empty title is replaced, so every window gets one.
    if (options.title.empty()) options.title = "Tallowin test";
    window = std::dynamic_pointer_cast<DevtoolsWindow>(facility->create_window(options));
  }
  // Each call builds fresh options that point the browser profile at webview_data inside the
  // fixture's temporary folder. The destroy tests inspect that folder, or check that it does not
  // exist.
  GuiOptions gui() const {
    GuiOptions g;
    g.storage_path = (storage.path() / "webview_data").string();
    return g;
  }
  // Hands the drive callback to the harness session with a default overall limit of 90 seconds.
  void run(const std::function<void()>& drive, double limit_seconds = 90) {
    // A cold browser start on a loaded machine takes long before its window shows.
    webkit_harness::run_session(*facility, window, gui(), drive, limit_seconds, 40);
  }
};

// Builds options for a served page with a fixed 1000x700 size and a dark background. The origins
// list holds the page origins allowed to reach the bridge, so listing the page's own origin
// enables it and listing another origin leaves it refused.
WindowOptions page_at(const std::string& url, std::vector<std::string> origins) {
  WindowOptions o;
  o.url = url;
  o.width = 1000;
  o.height = 700;
  o.background_color = "#0F172A";
  o.bridge_origins = std::move(origins);
  return o;
}

// Polls for up to 30 seconds until the committed address starts with the prefix and the document
// reports readyState complete. The rfind at position 0 is a prefix test, so "data:" matches any
// inline document. A script that throws while navigation is still in flight counts as not ready
// instead of failing the test. On timeout the message shows the last committed address.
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

// The shared session check gets this file's window options builder and wait_loaded as the way to
// wait for a page.
TEST(DevtoolsBridge, ServiceAnswersReachThePageAsItReadsThemItself) {
  bridge_checks::check_service_answers_session<Fixture>(
      page_at, [](auto& window, const std::string& prefix) { wait_loaded(window, prefix); });
}

// The exposed worker operations are checked during the session. Their threads are checked only
// after run has returned, when every call has finished.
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
    // This is only 2 Mi characters, fewer than the 5 Mi of the first case, yet it is refused too.
    // Each character takes three bytes in UTF-8, so the bound is not on character count.
    EXPECT_EQ(f.window->run_script(call_script(
                  "window.kestrune.echo('中'.repeat(2 * 1024 * 1024))")),
              Json::parse(R"([false, "message too large", true])"));
    // Wraps an empty array 500 times, so the argument nests 501 levels deep.
    EXPECT_EQ(f.window->run_script(call_script(
                  "(() => { let a = []; for (let i = 0; i < 500; i++) a = [a];"
                  " return window.kestrune.echo(a); })()")),
              Json::parse(R"([false, "arguments nested too deeply", true])"));
    // The binding itself is out of the page's reach.
    EXPECT_EQ(f.window->run_script("return typeof window.__kestrune_send"), "undefined");
  });
  // Runs after run has returned, so every call made in the session has already finished.
  calls.check_threads();
}

// An inline HTML window: the data: document the window loads itself may call the bridge, but the
// same address loaded again may not.
TEST(DevtoolsBridge, InlineDocumentMayCallButAnotherDataPageMayNot) {
  WindowOptions o;
  o.html = "<!DOCTYPE html><html><head><title>inline 中文</title></head><body>inline</body></html>";
  Fixture f(o);
  // Counts how often the handler really ran. It must end at 1, because the call after the reload
  // is refused before it reaches the handler.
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
    // Reloads the committed data: address. The load counter must rise before wait_loaded is used,
    // or wait_loaded could still see the old document as complete.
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
    // The window opens on the foreign origin while only the allowed origin is listed, so the first
    // call must be refused.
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
    // Exactly one call reached the handler: the one from the allowed page.
    EXPECT_EQ(calls.load(), 1);
  }

  // Child frames of an allowed page, of a foreign origin and of the page's own origin.
  bridge_checks::check_child_frames_session<Fixture>(
      page_at(allowed.url("/frames.html"), {allowed.origin()}), allowed.origin(),
      [](auto& window, const std::string& prefix) { wait_loaded(window, prefix); });
}

// The shared check navigates between the two pages; the callback tells it how to wait for each
// address.
TEST(DevtoolsBridge, AnswersForAReplacedPageAreDropped) {
  PageServer server;
  server.page("/one.html", kPlainPage);
  server.page("/two.html", kPlainPage);
  Fixture f(page_at(server.url("/one.html"), {server.origin()}));
  bridge_checks::check_replaced_page_gets_no_answer(
      f, server, [&](const std::string& address) { wait_loaded(*f.window, address); });
}

// A page asking for folder dialogs faster than anyone can answer them: one dialog, every other
// ask answered as cancelled at once, and the bridge answers meanwhile. The page asks already
// while it loads, before the window counts as started.
TEST(DevtoolsBridge, OneFolderDialogAtATime) {
  PageServer server;
  // The head script starts three picks while the page is still parsing and keeps their promise in
  // window.__early so the drive can await it later.
  server.page("/page.html",
              "<!DOCTYPE html><html><head><script>"
              "window.__early = Promise.all([1, 2, 3].map(() => window.kestrune.pick('/')));"
              "</script></head><body>dialogs</body></html>");
  // dialogs counts openings, open_now counts dialogs open at this moment, and most_at_once records
  // the highest open_now ever seen.
  std::atomic<int> dialogs{0};
  std::atomic<int> open_now{0};
  std::atomic<int> most_at_once{0};
  bridge_checks::Gate user;
  // Each dialog blocks on the user gate for up to 30 seconds. A gate that stays closed yields
  // nullopt, read as cancelled; an opened gate yields "/chosen".
  auto host = desktop_client::platform::devtools::make_plain_gui_host(
      [&](const std::string&) -> std::optional<std::vector<std::string>> {
        ++dialogs;
        const int now = ++open_now;
        int seen = most_at_once.load();
        // Raises the peak to now. A failed compare_exchange_weak reloads seen, so the loop ends
        // once the peak is at least now.
        while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
        }
        const bool chosen = user.wait(30);
        --open_now;
        if (!chosen) return std::nullopt;
        return std::vector<std::string>{"/chosen"};
      });
  Fixture f(page_at(server.url("/page.html"), {server.origin()}), host);
  // Blocks its worker inside pick_folder. A cancelled answer becomes JSON null; a chosen one
  // becomes its first path.
  f.window->expose("pick", [&](const Json&) -> Json {
    auto answer = f.window->pick_folder("/");
    return answer ? Json(answer->front()) : Json();
  });
  f.window->expose("get_version", [](const Json&) -> Json { return "1.0.4"; });
  f.run([&] {
    wait_loaded(*f.window, server.origin());
    // Of the three early picks, exactly one opens a dialog, and it stays open on the closed gate.
    ASSERT_TRUE(wait_until([&] { return dialogs.load() == 1; }, 20)) << dialogs.load();
    // Sends 1000 more picks while that dialog is still open. get_version must still answer, and
    // every pick must resolve to null, so the count of non-null answers is 0.
    const Json flood = f.window->run_script(
        "const picks = [];"
        "for (let i = 0; i < 1000; i++) picks.push(window.kestrune.pick('/'));"
        "const version = await window.kestrune.get_version();"
        "const answers = await Promise.all(picks);"
        "return [version, answers.filter((a) => a !== null).length];",
        20);
    EXPECT_EQ(flood, Json::parse(R"(["1.0.4", 0])"));
    EXPECT_EQ(dialogs.load(), 1);
    // Opening the gate lets the blocked dialog return "/chosen", so exactly one of the three early
    // answers carries it.
    user.open();
    const Json early = f.window->run_script(
        "const a = await window.__early; return a.filter((x) => x === '/chosen').length", 20);
    EXPECT_EQ(early, 1);
    // The gate opens again once the dialog is answered.
    EXPECT_EQ(f.window->run_script(call_script("window.kestrune.pick('/')"), 20),
              Json::parse(R"([true, "/chosen", false])"));
  });
  // Two dialogs in all, the early one and the final pick. A peak of 1 shows the two never
  // overlapped.
  EXPECT_EQ(dialogs.load(), 2);
  EXPECT_EQ(most_at_once.load(), 1);
}

// The window is destroyed before the loop starts. start must then return within 2 seconds and
// leave no profile folder, which shows no browser was launched.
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

// The tray's quit calls destroy() and ends the process right after: by then the browser must
// have shut down by itself, its profile written (one that is killed leaves "Crashed" behind).
TEST(DevtoolsWindow, DestroyReturnsOnceTheBrowserHasShutDownCleanly) {
  // destroy runs inside the drive callback, and the Preferences file is read right after it
  // returns. A missing exit_type reads as "(none)". A parse or type error records the first 200
  // characters of the file for the failure message.
  WindowOptions o;
  o.html = "<p>quit</p>";
  Fixture f(o);
  std::string exit_type;
  f.run([&] {
    f.window->destroy();
    std::ifstream in(f.storage.path() / "webview_data" / "Default" / "Preferences");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      exit_type = Json::parse(text)["profile"].value("exit_type", "(none)");
    } catch (const std::exception&) {
      exit_type = "(unreadable) " + text.substr(0, 200);
    }
  });
  EXPECT_EQ(exit_type, "Normal");
}

// Points the variable at a path inside a fresh empty folder, so no browser can exist there. start
// must throw BrowserUnavailable with that path in its text.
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
