// The page side of the bridge for the embedded web view on Windows, run in a real engine: Debian's
// Chromium, headless, over the DevTools pipe, with a stand-in for the messaging object
// (chrome.webview) that records what is posted. The native side is played by the test: it reads
// the posted calls and evaluates the answer scripts the Windows window would evaluate.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/platform/bridge_core.hpp"
#include "desktop_client/platform/bridge_page_script.hpp"
#include "desktop_client/platform/devtools/protocol.hpp"
#include "desktop_client/platform/linux/chromium_launcher.hpp"
#include "desktop_client/platform/windows/webview2_bridge.hpp"
#include "support/support.hpp"

namespace {

using desktop_client::Json;
namespace bridge = desktop_client::platform::bridge;
namespace devtools = desktop_client::platform::devtools;
using desktop_client::platform::windows_impl::webview2_page_script;

// Records what the page posts; defined before the bridge script, as the engine's own object is.
constexpr const char* kMessaging = R"JS(
window.chrome = window.chrome || {};
window.chrome.webview = { posted: [], postMessage: function (text) { this.posted.push(text); } };
)JS";

// A headless browser of our own, one page, ended (only this process) when the test ends.
class Browser {
 public:
  Browser() {
    const std::vector<std::string> switches = {
        "--headless=new", "--user-data-dir=" + profile_.path().string(), "--no-first-run",
        "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--disable-default-apps", "--disable-gpu"};
    process_ = desktop_client::platform::linux_impl::make_chromium_launcher()->launch(switches);
    connection_ = std::make_unique<devtools::Connection>(process_->pipe());
    connection_->start([](const std::string&, const Json&, const std::string&) {}, [] {});
    const std::string target =
        connection_->call("Target.createTarget", {{"url", "about:blank"}}).value("targetId", "");
    session_ = connection_->call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})
                   .value("sessionId", "");
  }
  ~Browser() {
    connection_->send("Browser.close", Json::object());
    connection_->close();
    if (!process_->wait_exit(5)) {
      process_->kill();
      process_->wait_exit(5);
    }
  }

  // Evaluates a script in the page's global scope; answers its value.
  Json eval(const std::string& script) {
    const Json answer = connection_->call(
        "Runtime.evaluate", {{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}}, session_);
    if (answer.contains("exceptionDetails")) throw std::runtime_error(answer["exceptionDetails"].dump());
    return answer["result"].value("value", Json());
  }
  // Runs the body of an async function.
  Json run(const std::string& body) { return eval("(async () => {" + body + "\n})()"); }

  // A fresh document with the messaging object (or none) and the bridge script.
  void open(bool with_messaging) {
    connection_->call("Page.navigate", {{"url", "data:text/html,<!doctype html><body>page</body>"}}, session_);
    for (int i = 0; i < 100 && eval("document.readyState") != "complete"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (with_messaging) eval(kMessaging);
    eval(webview2_page_script());
  }

 private:
  testsupport::TempDir profile_;
  std::unique_ptr<devtools::BrowserProcess> process_;
  std::unique_ptr<devtools::Connection> connection_;
  std::string session_;
};

// Calls expression (an operation call) as window.__call, answers the call it posted.
Json post_call(Browser& browser, const std::string& expression) {
  return browser.run("window.__call = " + expression +
                     "; window.__call.catch(function () {});"
                     "var posted = chrome.webview.posted; return JSON.parse(posted[posted.length - 1]);");
}

// How window.__call ended within a moment: ["resolved", value], ["rejected", message] or
// ["pending"].
Json outcome(Browser& browser) {
  return browser.run(
      "return await Promise.race([window.__call.then(function (v) { return ['resolved', v]; },"
      "  function (e) { return ['rejected', String(e.message)]; }),"
      "  new Promise(function (r) { setTimeout(function () { r(['pending']); }, 300); })]);");
}

class WebView2Adapter : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) return;
    browser_ = new Browser();
  }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
  }
  void SetUp() override {
    if (browser_ == nullptr) GTEST_SKIP() << "no chromium on this machine";
    browser_->open(true);
  }
  static Browser* browser_;
};
Browser* WebView2Adapter::browser_ = nullptr;

TEST_F(WebView2Adapter, CallsArePostedAndSettleOnlyForTheirPage) {
  Browser& b = *browser_;
  const Json call = post_call(b, "window.kestrune.get_version()");
  EXPECT_EQ(call.value("id", 0), 1);
  EXPECT_EQ(call.value("name", ""), "get_version");
  EXPECT_EQ(call.value("args", Json()), Json::array());
  const std::string page = call.value("page", "");
  ASSERT_FALSE(page.empty());
  // An answer for another page instance (or another call) settles nothing.
  b.eval(bridge::data_settle_script("another-page", 1, "\"1.0.4\""));
  b.eval(bridge::data_settle_script(page, 2, "\"1.0.4\""));
  EXPECT_EQ(outcome(b), Json::array({"pending"}));
  b.eval(bridge::data_settle_script(page, 1, "\"1.0.4\""));
  EXPECT_EQ(outcome(b), Json::array({"resolved", "1.0.4"}));

  struct Case {
    const char* what;
    std::string answer;  // script the native side evaluates for call id 2.. of this page
    Json expected;
  };
  const std::vector<Case> cases = {
      {"a rejection", bridge::data_reject_script(page, 0, "路径不存在"), Json::array({"rejected", "路径不存在"})},
      {"a member named __proto__ stays a member", bridge::data_settle_script(page, 0, R"({"__proto__":{"x":1}})"),
       Json::array({"resolved", {{"own", true}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json next = post_call(b, "window.kestrune.list_files('/')");
    const long long id = next.value("id", 0LL);
    std::string script = c.answer;
    script.replace(script.find(",0,"), 3, "," + std::to_string(id) + ",");
    b.eval(script);
    Json got = outcome(b);
    if (got.size() == 2 && got[1].is_object()) {
      got[1] = Json{{"own", b.run("var v = (await window.__call); return Object.prototype.hasOwnProperty.call(v, '__proto__') && v.__proto__.x === 1;").get<bool>()}};
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(WebView2Adapter, ABigAnswerInPiecesGivesTheSameValue) {
  Browser& b = *browser_;
  Json files = Json::array();
  for (int i = 0; i < 2000; ++i) {
    files.push_back({{"name", "文件" + std::to_string(i) + ".pdf"}, {"path", "/data/文件" + std::to_string(i) + ".pdf"},
                     {"size", i}, {"type", "file"}});
  }
  const Json value = {{"files", files}, {"success", true}, {"__proto__", {{"x", 1}}}};
  const Json call = post_call(b, "window.kestrune.list_files('/data')");
  const auto scripts = bridge::data_answer_scripts(call.value("page", ""), call.value("id", 0LL), value.dump(), 8192);
  ASSERT_GT(scripts.size(), 10u);
  for (const auto& script : scripts) b.eval(script);
  // Member order kept; a member named __proto__ arrives as a member.
  EXPECT_EQ(b.run("var v = await window.__call; return [JSON.stringify(v), Object.getPrototypeOf(v) === Object.prototype];"),
            Json::array({value.dump(), true}));
}

TEST_F(WebView2Adapter, RefusedInThePageWithoutPosting) {
  Browser& b = *browser_;
  struct Case {
    const char* what;
    std::string setup;      // runs first, in the page
    std::string call;       // the call, an expression
    std::string rejection;  // its message
  };
  const std::string too_big = "'x'.repeat(" + std::to_string(bridge::kMaxMessageBytes) + ")";
  const std::vector<Case> cases = {
      {"a child frame", "var f = document.createElement('iframe'); document.body.appendChild(f);"
                        "f.contentWindow.eval(" + Json(std::string(kMessaging) + webview2_page_script()).dump() + ");"
                        "window.__frame = f.contentWindow;",
       "window.__frame.kestrune.get_version()", "not allowed"},
      {"a call larger than the native side reads", "", "window.kestrune.list_files(" + too_big + ")",
       "message too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    b.open(true);
    if (!c.setup.empty()) b.run(c.setup);
    EXPECT_EQ(b.run("window.__call = " + c.call + "; window.__call.catch(function () {});"
                    "return await window.__call.then(function () { return 'resolved'; }, function (e) { return e.message; });"),
              c.rejection);
    EXPECT_EQ(b.eval("chrome.webview.posted.length + (window.__frame ? window.__frame.chrome.webview.posted.length : 0)"), 0);
  }
}

TEST_F(WebView2Adapter, APageThatReplacesTheMessagingObjectDoesNotGetTheCalls) {
  Browser& b = *browser_;
  b.run("window.__stolen = []; var original = chrome.webview;"
        "chrome.webview.postMessage = function (t) { window.__stolen.push(t); };"
        "window.chrome.webview = { postMessage: function (t) { window.__stolen.push(t); } };"
        "window.__original = original;");
  b.run("window.kestrune.get_version().catch(function () {});");
  EXPECT_EQ(b.eval("[window.__stolen.length, window.__original.posted.length]"), Json::array({0, 1}));

  // No messaging object at all: the call fails at once instead of waiting for ever.
  b.open(false);
  EXPECT_EQ(b.run("return await window.kestrune.get_version().then(function () { return 'resolved'; },"
                  "function (e) { return e.message; });"),
            "the bridge is not available here");
}

}  // namespace
