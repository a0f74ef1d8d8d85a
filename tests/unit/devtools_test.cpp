// The portable DevTools-protocol web view: message framing, the command/answer connection, the
// rules for bridge calls, and the whole facility against an in-memory browser.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "desktop_client/platform/devtools/bridge_script.hpp"
#include "desktop_client/platform/devtools/devtools_webview.hpp"
#include "desktop_client/platform/devtools/protocol.hpp"
#include "desktop_client/platform/renderer_crashes.hpp"
#include "support/fake_browser.hpp"
#include "support/support.hpp"

namespace {

using desktop_client::Json;
using desktop_client::platform::GuiOptions;
using desktop_client::platform::WindowOptions;
namespace dt = desktop_client::platform::devtools;
using fakebrowser::FakeBrowser;

bool wait_until(const std::function<bool()>& pred, double seconds = 10) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < limit) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

std::vector<std::string> split(const std::vector<std::string>& feeds, std::size_t max,
                               std::size_t* oversized = nullptr) {
  dt::MessageSplitter splitter(max);
  std::vector<std::string> out;
  for (const auto& feed : feeds) {
    splitter.feed(feed.data(), feed.size(), [&](std::string&& m) { out.push_back(std::move(m)); });
  }
  if (oversized != nullptr) *oversized = splitter.oversized();
  return out;
}

TEST(DevtoolsFraming, MessagesEndAtNulWhateverTheReadsCut) {
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> feeds;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {{"{}\0"s}, {"{}"}},
      {{"{\"a\"", ":1}\0{\"b\":2}"s, "\0"s}, {"{\"a\":1}", "{\"b\":2}"}},
      {{"x\0\0y\0"s}, {"x", "", "y"}},
      {{"no end yet"}, {}},
      {{"中文"s, "\0"s}, {"中文"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.feeds, 100), c.messages);
}

TEST(DevtoolsFraming, AnOversizedMessageIsSkippedAndTheNextOneArrives) {
  using namespace std::string_literals;
  std::size_t oversized = 0;
  EXPECT_EQ(split({"0123456789", "abc\0ok\0"s}, 8, &oversized), std::vector<std::string>{"ok"});
  EXPECT_EQ(oversized, 1u);
}

// A connection whose browser is the fake one, without the facility.
struct Wire {
  FakeBrowser browser;
  std::unique_ptr<dt::BrowserProcess> process = browser.launch({});
  dt::Connection connection{process->pipe()};
};

TEST(DevtoolsConnection, AnswersErrorsAndEventsReachTheirOwners) {
  Wire w;
  std::mutex mutex;
  std::vector<std::string> events;
  std::atomic<bool> closed{false};
  w.connection.start(
      [&](const std::string& method, const Json&, const std::string& session) {
        std::lock_guard lock(mutex);
        events.push_back(method + "@" + session);
      },
      [&] { closed.store(true); });
  EXPECT_EQ(w.connection.call("Target.attachToTarget", {{"targetId", "T1"}}),
            Json({{"sessionId", "S1"}}));
  w.connection.call("Target.setDiscoverTargets", {{"discover", true}});
  w.browser.page_event("Page.loadEventFired", Json::object());
  w.connection.call("Page.enable", Json::object(), "S1");  // after the event: it is delivered
  {
    std::lock_guard lock(mutex);
    // The fake sends its event after the answer, so the two may come either way round.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"Page.loadEventFired@S1", "Target.targetCreated@"}));
  }
  EXPECT_EQ(w.browser.commands("Page.enable").at(0)["sessionId"], "S1");

  try {
    w.connection.call("Fail.please", Json::object());
    ADD_FAILURE() << "an error answer was taken for a result";
  } catch (const dt::ProtocolError& e) {
    EXPECT_EQ(std::string(e.what()), "Fail.please: no such thing");
  }

  // The browser going away fails a waiting command at once, not at its time-out.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    w.browser.close_window();
  });
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_THROW(w.connection.call("Hang.forever", Json::object(), "S1", 20), dt::ProtocolError);
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_TRUE(wait_until([&] { return closed.load(); }));
  EXPECT_FALSE(w.connection.send("Page.enable", Json::object()));
}


TEST(DevtoolsBridgeRules, WhoMayCall) {
  const desktop_client::platform::bridge::OriginRule allowed{
      {"http://127.0.0.1:9002", "https://svc.example"}, false};
  struct Case {
    const char* frame;
    const char* loader;
    const char* url;
    dt::CallVerdict verdict;
  };
  const Case cases[] = {
      {"F1", "L-inline", "data:text/html;base64,AA==", dt::CallVerdict::serve},
      {"F1", "L-again", "data:text/html;base64,AA==", dt::CallVerdict::refuse},
      {"F2", "L-inline", "data:text/html;base64,AA==", dt::CallVerdict::refuse},
      {"F1", "L2", "http://127.0.0.1:9002/chat", dt::CallVerdict::serve},
      {"F1", "L2", "HTTP://127.0.0.1:9002/x?y#z", dt::CallVerdict::serve},
      {"F1", "L2", "https://svc.example:443/chat", dt::CallVerdict::serve},
      {"F1", "L2", "http://127.0.0.1:9003/chat", dt::CallVerdict::refuse},
      {"F1", "L2", "https://127.0.0.1:9002/chat", dt::CallVerdict::refuse},
      {"F1", "L2", "http://svc.example/chat", dt::CallVerdict::refuse},
      {"F1", "L2", "http://127.0.0.1:9002@evil.example/", dt::CallVerdict::refuse},
      {"F1", "L2", "about:blank", dt::CallVerdict::refuse},
      {"F2", "L2", "http://127.0.0.1:9002/chat", dt::CallVerdict::refuse},
      {"", "L2", "http://127.0.0.1:9002/chat", dt::CallVerdict::refuse},
  };
  for (const auto& c : cases) {
    dt::PageState page;
    page.main_frame = "F1";
    page.main_loader = c.loader;
    page.inline_loader = "L-inline";
    page.committed_url = c.url;
    EXPECT_EQ(dt::judge_call(c.frame, page, allowed), c.verdict) << c.frame << " " << c.url;
  }
  // Before the inline load is known no document is the inline one.
  dt::PageState unknown;
  unknown.main_frame = "F1";
  unknown.committed_url = "data:text/html,x";
  EXPECT_EQ(dt::judge_call("F1", unknown, allowed), dt::CallVerdict::refuse);
}

TEST(DevtoolsPage, DataUrlsCarryTheDocumentsBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"中", "5Lit"},
      {std::string("\0\xff", 2), "AP8="},
  };
  for (const auto& [html, base64] : cases) {
    EXPECT_EQ(dt::html_data_url(html), "data:text/html;charset=utf-8;base64," + base64);
  }
}

TEST(DevtoolsPage, SettleScriptKeepsAnyTextALiteral) {
  const std::string script = dt::bridge_settle_script(7, false, "a\"b</script>\u2028\n");
  EXPECT_EQ(script, "window.__kestrune_settle && window.__kestrune_settle(7, false, "
                    "\"a\\\"b</script>\\u2028\\n\");");
}

TEST(DevtoolsPage, SwitchesNeverOpenAPortAndKeepTheProfile) {
  WindowOptions window;
  window.title = "T <&> \"x\"";
  window.width = 1400;
  window.height = 900;
  window.background_color = "#0F172A";
  GuiOptions gui;
  gui.storage_path = "/home/u/.kestrune/webview_data";
  auto switches = dt::browser_switches(window, gui);
  auto has = [&](const std::string& s) {
    return std::find(switches.begin(), switches.end(), s) != switches.end();
  };
  EXPECT_TRUE(has("--user-data-dir=/home/u/.kestrune/webview_data"));
  EXPECT_TRUE(has("--window-size=1400,900"));
  EXPECT_FALSE(has("--incognito"));
  EXPECT_FALSE(has("--auto-open-devtools-for-tabs"));
  for (const auto& s : switches) {
    EXPECT_EQ(s.find("remote-debugging-port"), std::string::npos) << s;
    EXPECT_EQ(s.find("no-sandbox"), std::string::npos) << s;
  }
  const auto app = std::find_if(switches.begin(), switches.end(),
                                [](const std::string& s) { return s.rfind("--app=data:", 0) == 0; });
  ASSERT_NE(app, switches.end());

  gui.private_mode = true;
  gui.debug = true;
  switches = dt::browser_switches(window, gui);
  EXPECT_TRUE(has("--incognito"));
  EXPECT_TRUE(has("--auto-open-devtools-for-tabs"));
}

// The facility on a plain loop with the fake browser; start() runs on a thread of its own.
struct Session {
  std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>();
  std::shared_ptr<desktop_client::platform::WebViewFacility> facility =
      dt::make_devtools_webview(browser, dt::make_plain_gui_host());
  std::shared_ptr<desktop_client::platform::WebWindow> window;
  std::thread loop;
  std::atomic<bool> ended{false};
  std::string error;
  GuiOptions gui;

  explicit Session(WindowOptions options) { window = facility->create_window(options); }
  void start() {
    loop = std::thread([this] {
      try {
        facility->start(gui);
      } catch (const std::exception& e) {
        error = e.what();
      }
      ended.store(true);
    });
  }
  ~Session() {
    window->destroy();
    if (loop.joinable()) loop.join();
  }
  // The answers the facility evaluated in a context, in order.
  std::vector<std::string> answers_in(const std::string& unique_context) const {
    std::vector<std::string> out;
    for (const auto& c : browser->commands("Runtime.evaluate")) {
      if (c["params"].value("uniqueContextId", "") == unique_context) {
        out.push_back(c["params"]["expression"]);
      }
    }
    return out;
  }
};

WindowOptions inline_window() {
  WindowOptions o;
  o.title = "t";
  o.html = "<p>offline</p>";
  o.bridge_origins = {"http://127.0.0.1:9002"};
  return o;
}

TEST(DevtoolsFacility, TheBridgeIsConfirmedBeforeThePageIsAskedFor) {
  Session s(inline_window());
  s.browser->binding_delay_ms = 300;
  s.start();
  ASSERT_TRUE(s.browser->wait_for("Page.navigate"));
  const auto navigate = s.browser->written("Page.navigate");
  ASSERT_TRUE(navigate.has_value());
  EXPECT_GE(*navigate, s.browser->binding_answered());
  const auto methods = s.browser->methods();
  const auto at = [&](const std::string& m) {
    return std::find(methods.begin(), methods.end(), m) - methods.begin();
  };
  EXPECT_LT(at("Page.addScriptToEvaluateOnNewDocument"), at("Page.navigate"));
  const auto scripts = s.browser->commands("Page.addScriptToEvaluateOnNewDocument");
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0]["params"]["worldName"], dt::kBridgeWorld);
  EXPECT_FALSE(scripts[1]["params"].contains("worldName"));
  EXPECT_EQ(s.browser->commands("Runtime.addBinding").at(0)["params"]["executionContextName"],
            dt::kBridgeWorld);
  EXPECT_EQ(s.browser->commands("Page.navigate").at(0)["params"]["url"],
            dt::html_data_url("<p>offline</p>"));
}

WindowOptions service_window() {
  WindowOptions o;
  o.title = "t";
  o.url = "http://127.0.0.1:9002/chat";
  o.bridge_origins = {"http://127.0.0.1:9002"};
  return o;
}

// The service's page is asked for on the command line and loads as the browser starts, so
// the bridge must reach it either way the browser lets us in.
TEST(DevtoolsFacility, TheServicesPageLoadsWithTheBridgeAsTheBrowserStarts) {
  for (const bool shown_before_attach : {false, true}) {
    SCOPED_TRACE(shown_before_attach ? "page shown before we attached" : "page held for us");
    Session s(service_window());
    s.browser->binding_delay_ms = 200;
    s.browser->shown_before_attach = shown_before_attach;
    s.window->expose("echo", [](const Json& args) -> Json { return args; });
    s.start();
    // Held: let go only once the bridge is confirmed. Shown without it: loaded again.
    const int page_with_bridge = shown_before_attach ? 2 : 1;
    ASSERT_TRUE(wait_until([&] { return s.browser->commits() == page_with_bridge; }));
    const auto switches = s.browser->switches();
    EXPECT_NE(std::find(switches.begin(), switches.end(), "--app=http://127.0.0.1:9002/chat"),
              switches.end());
    if (shown_before_attach) {
      ASSERT_EQ(s.browser->commands("Page.navigate").size(), 1u);
      EXPECT_EQ(s.browser->commands("Page.navigate")[0]["params"]["url"], "http://127.0.0.1:9002/chat");
      EXPECT_GE(*s.browser->written("Page.navigate"), s.browser->binding_answered());
    } else {
      const auto run = s.browser->commands("Runtime.runIfWaitingForDebugger");
      ASSERT_FALSE(run.empty());
      const auto it = std::find_if(run.begin(), run.end(),
                                   [](const Json& c) { return c.value("sessionId", "") == "S1"; });
      ASSERT_NE(it, run.end());
      EXPECT_GE(*s.browser->written("Runtime.runIfWaitingForDebugger", "S1"),
                s.browser->binding_answered());
      EXPECT_TRUE(s.browser->commands("Page.navigate").empty());
    }
    // The others attached too run on without us.
    for (const std::string other : {"S-worker", "S-ui"}) {
      const auto let_go = [&](const std::string& method, const std::string& session) {
        for (const auto& c : s.browser->commands(method)) {
          if (c.value("sessionId", "") == session || c["params"].value("sessionId", "") == session) return true;
        }
        return false;
      };
      EXPECT_TRUE(let_go("Runtime.runIfWaitingForDebugger", other)) << other;
      EXPECT_TRUE(let_go("Target.detachFromTarget", other)) << other;
    }
    const long long world = FakeBrowser::kWorldContext + (page_with_bridge - 1) * 100;
    const int before = static_cast<int>(s.browser->commands("Runtime.evaluate").size());
    s.browser->bridge_call(world, 1, "echo", Json::array({"页"}));
    ASSERT_TRUE(s.browser->wait_for("Runtime.evaluate", static_cast<std::size_t>(before) + 1));
    EXPECT_EQ(s.answers_in("u" + std::to_string(world - 1)),
              std::vector<std::string>{dt::bridge_settle_script(1, true, R"(["页"])")});
  }
}

TEST(DevtoolsFacility, CallsAreServedRefusedOrDroppedByWhereTheyComeFrom) {
  Session s(inline_window());
  std::atomic<int> calls{0};
  s.window->expose("echo", [&](const Json& args) -> Json {
    ++calls;
    return Json{{"args", args}};
  });
  s.window->expose("fail", [](const Json&) -> Json { throw std::runtime_error("坏了"); });
  s.start();
  ASSERT_TRUE(wait_until([&] { return s.browser->commits() == 1; }));
  // The inline document's top frame: served, in its page world.
  s.browser->bridge_call(FakeBrowser::kWorldContext, 1, "echo", Json::array({1, "二"}));
  s.browser->bridge_call(FakeBrowser::kWorldContext, 2, "fail", Json::array());
  s.browser->bridge_call(FakeBrowser::kWorldContext, 3, "nothing", Json::array());
  ASSERT_TRUE(s.browser->wait_for("Runtime.evaluate", 3));
  auto answers = s.answers_in("u11");
  std::sort(answers.begin(), answers.end());
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], dt::bridge_settle_script(1, true, R"({"args":[1,"二"]})"));
  EXPECT_EQ(answers[1], dt::bridge_settle_script(2, false, "坏了"));
  EXPECT_EQ(answers[2], dt::bridge_settle_script(3, false, "unknown operation: nothing"));

  // Bounds are checked before the text is parsed.
  Json deep = Json::array();
  for (int i = 0; i < 200; ++i) deep = Json::array({deep});
  s.browser->bridge_call(FakeBrowser::kWorldContext, 4, "echo", deep);
  s.browser->bridge_call(FakeBrowser::kWorldContext, 5, "echo",
                         Json::array({std::string(5u << 20, 'x')}));
  // Reading a 5 MiB event takes seconds in the sanitizer builds of a loaded machine.
  ASSERT_TRUE(s.browser->wait_for("Runtime.evaluate", 5, 60));
  answers = s.answers_in("u11");
  EXPECT_EQ(answers[3], dt::bridge_settle_script(4, false, "arguments nested too deeply"));
  EXPECT_EQ(answers[4], dt::bridge_settle_script(5, false, "message too large"));

  // A child frame: refused, answered in the child's own page world.
  s.browser->context(22, FakeBrowser::kChildFrame, true, "");
  s.browser->context(FakeBrowser::kChildWorldContext, FakeBrowser::kChildFrame, false,
                     dt::kBridgeWorld);
  s.browser->bridge_call(FakeBrowser::kChildWorldContext, 1, "echo", Json::array());
  ASSERT_TRUE(s.browser->wait_for("Runtime.evaluate", 6));
  EXPECT_EQ(s.answers_in("u22"),
            std::vector<std::string>{dt::bridge_settle_script(1, false, "not allowed")});
  // A context that is gone (or never was) reaches nobody.
  s.browser->bridge_call(99, 1, "echo", Json::array());
  // The page world itself cannot call: it has no binding, but a forged event says so too.
  s.browser->bridge_call(FakeBrowser::kPageContext, 1, "echo", Json::array());

  s.window->destroy();
  s.loop.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(s.browser->commands("Runtime.evaluate").size(), 6u);
  // The browser reads its pipe on a thread of its own, possibly after the loop has ended.
  EXPECT_TRUE(s.browser->wait_for("Browser.close"));
  EXPECT_EQ(s.browser->commands("Browser.close").size(), 1u);
}

TEST(DevtoolsFacility, AnotherOriginIsRefusedAndAReplacedPageGetsNoAnswer) {
  Session s(inline_window());
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  s.window->expose("slow", [&](const Json&) -> Json {
    ++calls;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return "late";
  });
  s.start();
  ASSERT_TRUE(wait_until([&] { return s.browser->commits() == 1; }));
  s.browser->bridge_call(FakeBrowser::kWorldContext, 1, "slow", Json::array());
  ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));
  s.browser->commit("L-evil", "https://evil.example/chat");  // contexts 111 and 112
  s.browser->bridge_call(112, 1, "slow", Json::array());
  ASSERT_TRUE(s.browser->wait_for("Runtime.evaluate", 1));
  EXPECT_EQ(s.answers_in("u111"),
            std::vector<std::string>{dt::bridge_settle_script(1, false, "not allowed")});
  release.store(true);
  s.browser->commit("L-svc", "http://127.0.0.1:9002/chat");  // contexts 211 and 212
  s.browser->bridge_call(212, 1, "slow", Json::array());
  ASSERT_TRUE(s.browser->wait_for("Runtime.evaluate", 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The first page's late answer went nowhere; the service's page got its own.
  EXPECT_TRUE(s.answers_in("u11").empty());
  EXPECT_EQ(s.answers_in("u211"),
            std::vector<std::string>{dt::bridge_settle_script(1, true, "\"late\"")});
  EXPECT_EQ(calls.load(), 2);
}

TEST(DevtoolsFacility, TheLoopEndsWhenTheUserClosesTheWindow) {
  Session s(inline_window());
  s.start();
  ASSERT_TRUE(s.browser->wait_for("Page.navigate"));
  EXPECT_FALSE(s.ended.load());
  s.browser->close_window();
  EXPECT_TRUE(wait_until([&] { return s.ended.load(); }));
  EXPECT_EQ(s.error, "");
  s.window->destroy();  // no effect on a closed window
  s.window->show();
  EXPECT_EQ(s.browser->commands("Browser.close").size(), 0u);
}

TEST(DevtoolsFacility, ShowAndRestoreReachTheWindowFromAnyThread) {
  Session s(inline_window());
  s.start();
  ASSERT_TRUE(s.browser->wait_for("Page.navigate"));
  ASSERT_TRUE(wait_until([&] { return std::dynamic_pointer_cast<dt::DevtoolsWindow>(s.window)->is_open(); }));
  std::thread([&] { s.window->restore(); }).join();
  ASSERT_TRUE(s.browser->wait_for("Page.bringToFront"));
  const auto bounds = s.browser->commands("Browser.setWindowBounds");
  ASSERT_FALSE(bounds.empty());
  EXPECT_EQ(bounds.back()["params"], Json::parse(R"({"windowId":7,"bounds":{"windowState":"normal"}})"));
}

TEST(DevtoolsFacility, StartUpEndsCleanlyWhenTheBrowserOrTheUserEndsIt) {
  {
    // The browser ends at once: the start fails at once, with what the browser said.
    Session s(inline_window());
    s.browser->exit_at_once = true;
    s.browser->last_words = "[1:2:ERROR:socket] bind: File name too long";
    const auto begin = std::chrono::steady_clock::now();
    s.start();
    s.loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_NE(s.error.find("the browser ended during start-up"), std::string::npos) << s.error;
    EXPECT_NE(s.error.find(s.browser->last_words), std::string::npos) << s.error;
  }
  {
    // Destroyed while the bridge is being set up: no error, and the browser is told to close.
    Session s(inline_window());
    s.browser->binding_delay_ms = 300;
    s.start();
    ASSERT_TRUE(s.browser->wait_for("Runtime.addBinding"));
    s.window->destroy();
    s.loop.join();
    EXPECT_EQ(s.error, "");
    EXPECT_TRUE(s.browser->wait_for("Browser.close"));
    EXPECT_EQ(s.browser->commands("Browser.close").size(), 1u);
  }
}

// A page whose renderer dies gets it back by loading again; dying again at once shows the
// offline page, and dying on that too is left alone rather than loaded over and over.
TEST(DevtoolsFacility, ARendererThatDiesIsReplacedWithoutLooping) {
  WindowOptions o = service_window();
  o.fallback_html = "<p>offline</p>";
  Session s(o);
  s.start();
  ASSERT_TRUE(wait_until([&] { return std::dynamic_pointer_cast<dt::DevtoolsWindow>(s.window)->is_open(); }));
  const auto navigations = [&] {
    std::vector<std::string> urls;
    for (const auto& c : s.browser->commands("Page.navigate")) urls.push_back(c["params"]["url"]);
    return urls;
  };
  const std::vector<std::string> expected = {o.url, dt::html_data_url(o.fallback_html)};
  for (std::size_t n = 1; n <= 3; ++n) {
    s.browser->crash_page();
    if (n <= expected.size()) {
      ASSERT_TRUE(s.browser->wait_for("Page.navigate", n)) << n;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(navigations(), expected);
  // The window stays for the user to close.
  EXPECT_TRUE(std::dynamic_pointer_cast<dt::DevtoolsWindow>(s.window)->is_open());
}

TEST(RendererCrashes, DyingAgainSoonIsWhatStopsTheReloads) {
  using desktop_client::platform::CrashAction;
  using desktop_client::platform::CrashRecovery;
  using std::chrono::seconds;
  struct Case {
    const char* what;
    std::vector<int> at;  // seconds of each death
    bool has_fallback;
    std::vector<CrashAction> actions;
  };
  const auto R = CrashAction::reload;
  const auto F = CrashAction::fallback;
  const auto L = CrashAction::leave;
  const Case cases[] = {
      {"once", {0}, true, {R}},
      {"twice in a row", {0, 3}, true, {R, F}},
      {"three times in a row", {0, 3, 5}, true, {R, F, L}},
      {"far apart", {0, 12, 30}, true, {R, R, R}},
      {"a quiet spell starts over", {0, 3, 20, 22}, true, {R, F, R, F}},
      {"no offline page to show", {0, 3}, false, {R, L}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CrashRecovery recovery;
    const auto start = std::chrono::steady_clock::now();
    std::vector<CrashAction> got;
    for (const int t : c.at) got.push_back(recovery.next(start + seconds(t), c.has_fallback));
    EXPECT_EQ(got, c.actions);
  }
}

// A second copy on the same storage folder is refused before its browser starts; once the
// first has ended, the folder is free again.
TEST(DevtoolsFacility, OneCopyPerStorageFolder) {
  testsupport::TempDir storage;
  auto first = std::make_unique<Session>(inline_window());
  first->gui.storage_path = storage.str();
  first->start();
  ASSERT_TRUE(wait_until([&] { return std::dynamic_pointer_cast<dt::DevtoolsWindow>(first->window)->is_open(); }));

  Session second(inline_window());
  second.gui.storage_path = storage.str();
  second.start();
  second.loop.join();
  EXPECT_NE(second.error.find("another copy of the program is already running"), std::string::npos)
      << second.error;
  EXPECT_NE(second.error.find(storage.str()), std::string::npos) << second.error;
  EXPECT_EQ(second.browser->launches(), 0);

  first.reset();
  Session third(inline_window());
  third.gui.storage_path = storage.str();
  third.start();
  EXPECT_TRUE(wait_until([&] { return std::dynamic_pointer_cast<dt::DevtoolsWindow>(third.window)->is_open(); }))
      << third.error;
  EXPECT_EQ(third.browser->launches(), 1);
}

TEST(DevtoolsFacility, ABrowserThatCannotStartFailsTheStart) {
  Session s(inline_window());
  s.browser->fail_launch = true;
  s.start();
  s.loop.join();
  EXPECT_EQ(s.error, "no browser here");
}

}  // namespace
