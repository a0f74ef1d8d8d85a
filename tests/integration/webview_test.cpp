// The WebKitGTK window and its page bridge, in the real engine under the test's own display.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "desktop_client/platform/linux/webkit_bridge.hpp"
#include "desktop_client/util/json_text.hpp"
#include "support/support.hpp"
#include "bridge_checks.hpp"
#include "webkit_harness.hpp"

// Declared so run_child can copy this process's whole environment into the child's before adding
// the storage settings.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace webkit_harness;
using desktop_client::platform::linux_impl::make_webkit_webview;
using bridge_checks::call_script;
using bridge_checks::Gate;
using bridge_checks::kPlainPage;

// One window under test, with its own facility and a temporary storage folder. The window exists
// from construction, so tests expose handlers on it before run(). The session starts and ends
// inside run().
struct Fixture {
  testsupport::TempDir storage;
  // Each Fixture makes its own facility, so windows of different tests never share one.
  std::shared_ptr<WebViewFacility> facility = make_webkit_webview();
  // Held as the WebKit type so tests can reach run_script, committed_uri, page_loads and the
  // folder-dialog members.
  std::shared_ptr<WebkitWindow> window;

  explicit Fixture(WindowOptions options) {
    // A blank title gets a fixed one; AllowedPageCallsOperationsOnWorkerThreads checks that the
    // page's own title does not replace it.
    if (options.title.empty()) options.title = "Tallowin test";
    window = std::dynamic_pointer_cast<WebkitWindow>(facility->create_window(options));
  }
  // gui() reads this only when run() begins, so setting it after construction still counts, as
  // InlineDocumentMayCallButABlankPageMayNot does.
  bool debug = false;

  GuiOptions gui() const {
    GuiOptions g;
    g.storage_path = storage.str();
    g.debug = debug;
    return g;
  }
  // Uses run_session's defaults: 20 s for the window to appear and 60 s for the whole session.
  void run(const std::function<void()>& drive) { run_session(*facility, window, gui(), drive); }
};

// Options for a window showing url, with origins as the bridge's allowed list. The 1000×700 size
// is what AllowedPageCallsOperationsOnWorkerThreads reads back as innerWidth and innerHeight.
WindowOptions page_at(const std::string& url, std::vector<std::string> origins) {
  WindowOptions o;
  o.url = url;
  o.width = 1000;
  o.height = 700;
  o.min_width = 800;
  o.min_height = 600;
  o.background_color = "#0F172A";
  o.bridge_origins = std::move(origins);
  return o;
}

// The shared check gets the options maker and a wait step, so the same session runs with this
// engine's window type.
TEST(WebkitBridge, ServiceAnswersReachThePageAsItReadsThemItself) {
  bridge_checks::check_service_answers_session<Fixture>(
      page_at, [](auto& window, const std::string& prefix) { wait_loaded(window, prefix); });
}

TEST(WebkitBridge, AllowedPageCallsOperationsOnWorkerThreads) {
  PageServer server;
  server.page("/page.html", kPlainPage);
  Fixture f(page_at(server.url("/page.html"), {server.origin()}));
  bridge_checks::WorkerCalls calls;
  calls.expose_on(*f.window);
  f.window->expose("get_version", [](const Json&) -> Json { return "1.0.4"; });

  f.run([&] {
    wait_loaded(*f.window, server.origin());
    EXPECT_EQ(f.window->title(), "Tallowin test");  // the page's title does not replace it
    EXPECT_EQ(f.window->run_script("return [innerWidth, innerHeight]"), Json::array({1000, 700}));
    // A settled call gives [true, value, false] here, and a refusal gives [false, message, true],
    // as every comparison in this file shows.
    EXPECT_EQ(f.window->run_script(call_script("window.kestrune.get_version()")),
              Json::parse(R"([true, "1.0.4", false])"));
    calls.check_calls(*f.window);
  });
  // Checked after run returns, once the loop has ended and no handler can still be running.
  calls.check_threads();
}

TEST(WebkitBridge, InlineDocumentMayCallButABlankPageMayNot) {
  WindowOptions o;
  o.html = "<!DOCTYPE html><html><body><p>inline</p></body></html>";
  o.width = 900;
  o.height = 650;
  Fixture f(o);
  f.debug = true;  // the inspector beside the page changes nothing for the bridge
  std::atomic<int> calls{0};
  f.window->expose("get_version", [&](const Json&) -> Json {
    ++calls;
    return "1.0.4";
  });
  f.run([&] {
    wait_loaded(*f.window);
    // An inline document commits as about:blank, yet it may call.
    EXPECT_EQ(f.window->committed_uri(), "about:blank");
    EXPECT_EQ(f.window->run_script(call_script("window.kestrune.get_version()")),
              Json::parse(R"([true, "1.0.4", false])"));
    // Taken before the load so the wait below can see the new document arrive. With an empty
    // prefix, wait_loaded alone would already succeed on the old about:blank document.
    const int loads = f.window->page_loads();
    // Another blank document is not the inline page this window was given.
    f.window->load("about:blank");
    ASSERT_TRUE(wait_until([&] { return f.window->page_loads() > loads; }));
    wait_loaded(*f.window);
    EXPECT_EQ(f.window->run_script(call_script("window.kestrune.get_version()")),
              Json::parse(R"([false, "not allowed", true])"));
  });
  // Only the first call reached the handler; the refused one never did.
  EXPECT_EQ(calls.load(), 1);
}

TEST(WebkitBridge, OtherOriginsAndChildFramesAreRefused) {
  PageServer allowed;
  PageServer foreign;
  // The expression passed is a probe of the native handler object, which the frame pages can
  // report on.
  bridge_checks::serve_frames(allowed, foreign,
                              "window.webkit && window.webkit.messageHandlers &&"
                              " window.webkit.messageHandlers.kestrune");
  foreign.page("/page.html", kPlainPage);

  // A page of a foreign origin in the top frame.
  {
    // The top frame is foreign: only the other server's origin is allowed.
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
      // The native handler is out of the page's reach altogether.
      EXPECT_EQ(f.window->run_script("return typeof (window.webkit && window.webkit.messageHandlers"
                                     " && window.webkit.messageHandlers.kestrune)"),
                "undefined");
    });
    // Read after the session, when no late call can still arrive.
    EXPECT_EQ(calls.load(), 0);
  }

  // Child frames of an allowed page, of a foreign origin and of the page's own origin.
  bridge_checks::check_child_frames_session<Fixture>(
      page_at(allowed.url("/frames.html"), {allowed.origin()}), allowed.origin(),
      [](auto& window, const std::string& prefix) { wait_loaded(window, prefix); });
}

TEST(WebkitBridge, AnswersForAReplacedPageAreDropped) {
  PageServer server;
  server.page("/one.html", kPlainPage);
  server.page("/two.html", kPlainPage);
  Fixture f(page_at(server.url("/one.html"), {server.origin()}));
  bridge_checks::check_replaced_page_gets_no_answer(
      f, server, [&](const std::string& address) { wait_loaded(*f.window, address); });
}

// Rewrites the page's next bridge call before the relay sees it: the message channel itself
// takes any text, whatever the page's own serialiser would give up on.
const char* kRewriteNextCall = R"JS(
  if (!window.__rewriting) {
    window.__rewriting = true;
    window.addEventListener('kestrune-bridge-call', function (e) {
      var rewrite = window.__rewrite;
      if (!rewrite) return;
      window.__rewrite = null;
      e.stopImmediatePropagation();
      var call = JSON.parse(e.detail);
      document.dispatchEvent(new CustomEvent('kestrune-bridge-call', { detail: rewrite(call) }));
    }, true);
  }
  return null;
)JS";

// The same hostile inputs go to an allowed page and a foreign one. The allowed page gets each
// specific rejection, the foreign page only "not allowed", and the bridge keeps serving
// afterwards.
TEST(WebkitBridge, HostileMessagesAreAnsweredAndTheBridgeGoesOn) {
  PageServer allowed;
  PageServer foreign;
  allowed.page("/page.html", kPlainPage);
  foreign.page("/page.html", kPlainPage);
  // Arms kRewriteNextCall: the next call keeps its id and page but is replaced by raw text whose
  // args are 100,000 '[' followed by 100,000 ']'.
  const std::string deep =
      "window.__rewrite = c => '{\"id\":' + c.id + ',\"page\":\"' + c.page + "
      "'\",\"name\":\"echo\",\"args\":' + '['.repeat(100000) + ']'.repeat(100000) + '}';";
  // The window's allowed list always names only the allowed server, so the foreign pass loads a
  // page of another origin.
  for (const bool is_allowed : {true, false}) {
    SCOPED_TRACE(is_allowed ? "allowed page" : "foreign page");
    PageServer& server = is_allowed ? allowed : foreign;
    Fixture f(page_at(server.url("/page.html"), {allowed.origin()}));
    std::atomic<int> calls{0};
    f.window->expose("echo", [&](const Json& args) -> Json {
      ++calls;
      return args;
    });
    f.run([&] {
      wait_loaded(*f.window, server.origin());
      // Installs the capture-phase listener once per page. It acts only while window.__rewrite is
      // set and clears it on first use.
      f.window->run_script(kRewriteNextCall);
      const std::string refused = is_allowed ? "" : "not allowed";
      // Builds the expected triple for a refused call. The foreign page gets the generic refusal
      // in place of the specific text.
      const auto rejected = [&](const std::string& text) {
        return Json::array({false, is_allowed ? text : refused, true});
      };
      // 100,000 levels deep through the channel itself.
      f.window->run_script(deep + "return null");
      EXPECT_EQ(f.window->run_script(call_script("window.kestrune.echo()")),
                rejected("arguments nested too deeply"));
      // Larger than the bridge takes.
      EXPECT_EQ(f.window->run_script(call_script("window.kestrune.echo('a'.repeat(5 * 1024 * 1024))")),
                rejected("message too large"));
      // Lone surrogates settle: the byte range comes back as it went, others as U+FFFD.
      const Json lone = f.window->run_script(
          call_script("window.kestrune.echo('\\udc80x\\udcd6\\udcd0', '\\ud800', '\\udfff')"
                      ".then(v => v.length)"));
      // The three arguments arrive, so the echoed array has length 3. The two-argument call then
      // shows the first argument round-trips and a lone high surrogate becomes U+FFFD.
      if (is_allowed) {
        EXPECT_EQ(lone, Json::array({true, 3, false}));
        EXPECT_EQ(f.window->run_script(
                      "const v = await window.kestrune.echo('\\udc80x\\udcd6\\udcd0', '\\ud800');"
                      "return [v[0] === '\\udc80x\\udcd6\\udcd0', v[1] === '\\ufffd']"),
                  Json::array({true, true}));
      } else {
        EXPECT_EQ(lone, Json::array({false, refused, true}));
      }
      // The program and the bridge go on.
      EXPECT_EQ(f.window->run_script(call_script("window.kestrune.echo(1)"))[0], is_allowed);
    });
    // 3 = the three-argument call, the two-argument check and echo(1). The deep and the oversized
    // messages never reach the handler.
    EXPECT_EQ(calls.load(), is_allowed ? 3 : 0);  // the two lone-surrogate calls and the last
  }
}

TEST(WebkitBridge, AnswersTextAsItIsWithBytesAndUnusualNames) {
  PageServer server;
  server.page("/page.html", kPlainPage);
  Fixture f(page_at(server.url("/page.html"), {server.origin()}));
  // The handler answers with ready JSON text rather than a Json value, so its escapes and member
  // order reach the page as written. The checks below include the "__proto__" member as an own
  // key.
  f.window->expose("tree", [](const Json&) {
    return desktop_client::platform::BridgeResult::from_json_text(
        R"({"name":"\udcd6\udcd0.txt","__proto__":{"polluted":1},"n":[1,2.5,null,"</script>\u2028"]})");
  });
  // These two raw bytes are not UTF-8. The page must see them as the same two lone surrogates that
  // the tree answer spells out with escapes.
  f.window->expose("record", [](const Json&) -> Json { return Json{{"name", "\xd6\xd0.txt"}}; });
  f.run([&] {
    wait_loaded(*f.window, server.origin());
    // Object.keys shows __proto__ as an ordinary own member, in text order, and the prototype is
    // still Object.prototype.
    EXPECT_EQ(f.window->run_script(
                  "const v = await window.kestrune.tree();"
                  "return [v.name === '\\udcd6\\udcd0.txt', Object.keys(v),"
                  "        Object.getPrototypeOf(v) === Object.prototype, v.n]"),
              Json::parse(R"([true, ["name", "__proto__", "n"], true,
                              [1, 2.5, null, "</script>\u2028"]])"));
    // A name holding bytes that are not UTF-8 reaches the page losslessly.
    EXPECT_EQ(f.window->run_script(
                  "const v = await window.kestrune.record(); return v.name === '\\udcd6\\udcd0.txt'"),
              true);
  });
}

// A big answer in the shape of a large folder tree, with what a literal could read otherwise
// deep inside it: the page gets the same value JSON.parse makes of the text, in the same order,
// and small answers asked for meanwhile are not held up until it is complete.
std::string big_answer_text() {
  std::string text = R"({"success":true,"tree":[)";
  for (int d = 0; d < 30; ++d) {
    if (d > 0) text += ',';
    const std::string dir = "/数据/dir_" + std::to_string(d);
    text += R"({"name":"dir_)" + std::to_string(d) + R"(","path":")" + dir +
            R"(","type":"folder","children":[)";
    for (int f = 0; f < 1500; ++f) {
      if (f > 0) text += ',';
      const std::string name = f % 97 == 0 ? "\\udcd6\\udcd0_" + std::to_string(f) : "报告_" + std::to_string(f);
      text += R"({"name":")" + name + R"(","path":")" + dir + "/" + name + R"(","type":"file")";
      // File 0 matches 97, 499 and 701 at once, so it carries "__proto__" twice. JSON.parse keeps
      // the later array, which is why its keys end in a single "__proto__".
      if (f % 499 == 0) text += R"(,"__proto__":{"polluted":)" + std::to_string(f) + "}";
      if (f % 701 == 0) text += R"(,"\u005f_proto__":[1,-0.5e3,null,"</script>\u2028"])";
      text += '}';
    }
    text += "]}";
  }
  // 700 × 1024 = 716,800 'x' characters, the v.long.length the test expects.
  text += R"(],"long":")" + std::string(700 * 1024, 'x') + R"(","empty":{"a":[],"b":{}},"root":"/数据"})";
  return text;
}

TEST(WebkitBridge, ABigAnswerArrivesAsTheSameValueWhileOthersGoOn) {
  const std::string reference = big_answer_text();
  // More than four pieces' worth, so the answer must cross the bridge in several pieces.
  ASSERT_GT(reference.size(), 4 * desktop_client::platform::linux_impl::kAnswerPieceBytes);
  PageServer server;
  server.page("/page.html", kPlainPage);
  // The same text is served over HTTP, so the page can JSON.parse it itself and compare against
  // what the bridge delivers.
  server.page("/reference.json", reference);
  Fixture f(page_at(server.url("/page.html"), {server.origin()}));
  f.window->expose("big", [&](const Json&) {
    return desktop_client::platform::BridgeResult::from_json_text(reference);
  });
  f.window->expose("small", [](const Json&) -> Json { return "small"; });
  f.run([&] {
    wait_loaded(*f.window, server.origin());
    // While the big answer is pending, up to 50 small calls are made one after another. Each must
    // come back "small", showing the big answer does not hold them up. The result is stringified
    // so it crosses run_script as a single string.
    const Json seen = f.window->run_script(R"JS(
      const expected = JSON.parse(await (await fetch('/reference.json')).text());
      let bigDone = false, small = [];
      const big = window.kestrune.big().then(v => { bigDone = true; return v; });
      while (!bigDone && small.length < 50) small.push(await window.kestrune.small());
      const v = await big;
      const more = await window.kestrune.small();
      const file = v.tree[0].children[0];
      return JSON.stringify([JSON.stringify(v) === JSON.stringify(expected), small.every(s => s === 'small'),
                             more, Object.getPrototypeOf(file) === Object.prototype, Object.keys(file),
                             v.tree[29].children[1402]['__proto__'], v.long.length]))JS", 120);
    // children[1402] is 2 × 701 and 1402 mod 499 = 404, so it holds only the array: -0.5e3 reads
    // as -500. 716800 is the long string's length.
    EXPECT_EQ(Json::parse(seen.get<std::string>()), Json::parse(R"([true, true, "small", true, ["name", "path", "type", "__proto__"],
                                     [1, -500, null, "</script>\u2028"], 716800])"));
  });
}

// The same kind of tree told to the bridge while it is written, as the folder service does: file
// records (some written out, with a member named __proto__), folders opened and closed.
// fail_at: the folder where writing fails.
void write_big_tree(desktop_client::util::JsonWriter& out, int fail_at = -1) {
  // key() and value() take ready JSON text, string() encodes its argument, and end() closes the
  // innermost open object or array.
  out.begin_object();
  out.key(R"("success")");
  out.value("true");
  out.key(R"("tree")");
  out.begin_array();
  for (int d = 0; d < 30; ++d) {
    // Throws before folder d is opened. failing_tree passes 25, and the page receives exactly this
    // message as the rejection.
    if (d == fail_at) throw std::runtime_error("目录已消失: dir_" + std::to_string(d));
    const std::string dir = "/数据/dir_" + std::to_string(d);
    out.begin_object();
    out.key(R"("name")");
    out.string("dir_" + std::to_string(d));
    out.key(R"("path")");
    out.string(dir);
    out.key(R"("type")");
    out.value(R"("folder")");
    out.key(R"("children")");
    out.begin_array();
    for (int f = 0; f < 1500; ++f) {
      // The raw bytes make the name invalid UTF-8 every 97th file, so the bridge has to carry them
      // losslessly.
      const std::string name = (f % 97 == 0 ? "\xd6\xd0_" : "报告_") + std::to_string(f);
      // Checked first: files 0, 701 and 1402 become objects with only the escaped key. That is why
      // the test expects children[701] to have the keys ["__proto__"] alone.
      if (f % 701 == 0) {
        out.begin_object();
        out.key(R"("\u005f_proto__")");
        out.value(R"([1,-0.5e3,null,"</script>\u2028"])");
        out.end();
        continue;
      }
      // Most files go through file_record with the folder prefix and the name.
      if (f % 499 != 0) {
        out.file_record(dir + "/", name);
        continue;
      }
      // Files 499, 998 and 1497 are written by hand into the writer's raw text. Each such value is
      // closed with value_done below.
      std::string& text = out.value_text();
      text += R"({"name":)";
      desktop_client::util::append_json_string(text, name);
      text += R"(,"path":)";
      desktop_client::util::append_json_string(text, dir + "/" + name);
      text += R"(,"type":"file","__proto__":{"polluted":)" + std::to_string(f) + "}}";
      out.value_done();
    }
    // The first end closes the children array, the second closes the folder object.
    out.end();
    out.end();
  }
  // Closes the tree array; after the root member, the last end closes the outer object.
  out.end();
  out.key(R"("root")");
  out.string("/数据");
  out.end();
}

TEST(WebkitBridge, AWrittenAnswerArrivesWhileWrittenAndAFailureRejectsIt) {
  std::string reference;
  // The same function fills the reference text, so the reference and the written answer come from
  // identical writer calls.
  desktop_client::util::JsonTextWriter text_writer(reference);
  write_big_tree(text_writer);
  ASSERT_GT(reference.size(), 4 * desktop_client::platform::linux_impl::kAnswerPieceBytes);
  PageServer server;
  server.page("/page.html", kPlainPage);
  server.page("/reference.json", reference);
  Fixture f(page_at(server.url("/page.html"), {server.origin()}));
  // from_writer hands the lambda a writer, so the answer is produced while it is sent rather than
  // built first.
  f.window->expose("tree", [](const Json&) {
    return desktop_client::platform::BridgeResult::from_writer([](auto& out) { write_big_tree(out); });
  });
  f.window->expose("failing_tree", [](const Json&) {
    return desktop_client::platform::BridgeResult::from_writer([](auto& out) { write_big_tree(out, 25); });
  });
  f.window->expose("small", [](const Json&) -> Json { return "small"; });
  f.run([&] {
    wait_loaded(*f.window, server.origin());
    // failing_tree is awaited first, then the tree and small calls race as in the earlier
    // big-answer test.
    const Json seen = f.window->run_script(R"JS(
      const expected = JSON.parse(await (await fetch('/reference.json')).text());
      let failure = null;
      try { await window.kestrune.failing_tree(); } catch (e) { failure = [e instanceof Error, e.message]; }
      let done = false, small = [];
      const tree = window.kestrune.tree().then(v => { done = true; return v; });
      while (!done && small.length < 50) small.push(await window.kestrune.small());
      const v = await tree;
      const file = v.tree[0].children[499];
      return JSON.stringify([failure, JSON.stringify(v) === JSON.stringify(expected),
                             small.every(s => s === 'small'), Object.getPrototypeOf(file) === Object.prototype,
                             Object.keys(file), Object.keys(v.tree[1].children[701]), v.tree[29].path]))JS", 120);
    // The failure arrives as an Error carrying the thrown message. children[499] keeps its
    // hand-written key order, and the last folder's path shows the tree arrived complete.
    EXPECT_EQ(Json::parse(seen.get<std::string>()),
              Json::parse(R"([[true, "目录已消失: dir_25"], true, true, true, ["name", "path", "type", "__proto__"],
                              ["__proto__"], "/数据/dir_29"])"));
  });
}

// A page that goes away while a big answer is written stops the writing: nobody waits for it.
TEST(WebkitBridge, APageThatGoesAwayStopsTheWritingOfItsAnswer) {
  PageServer server;
  server.page("/one.html", kPlainPage);
  server.page("/two.html", kPlainPage);
  Fixture f(page_at(server.url("/one.html"), {server.origin()}));
  std::atomic<bool> well_under_way{false};
  // 0 means still running. A stop seen as an exception from the writer sets 1 and rethrows;
  // finishing the 30 s loop sets 2.
  std::atomic<int> ended{0};  // 1: stopped by the bridge, 2: wrote all it would
  f.window->expose("endless", [&](const Json&) {
    return desktop_client::platform::BridgeResult::from_writer([&](desktop_client::util::JsonWriter& out) {
      try {
        out.begin_array();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (long i = 0; std::chrono::steady_clock::now() < until; ++i) {
          out.string("entry " + std::to_string(i) + std::string(200, 'x'));
          // Set after 40,000 entries of about 210 bytes each, so the page is replaced while the
          // answer is deep in writing.
          if (i == 40000) well_under_way.store(true);
        }
        out.end();
      } catch (...) {
        ended.store(1);
        throw;
      }
      ended.store(2);
    });
  });
  f.run([&] {
    wait_loaded(*f.window, server.url("/one.html"));
    f.window->run_script("window.kestrune.endless(); return null");
    ASSERT_TRUE(wait_until([&] { return well_under_way.load(); }));
    // Replacing the page must make the writer's next call throw. The default 10 s wait is shorter
    // than the writer's 30 s loop, so only that stop can set ended within it.
    f.window->load(server.url("/two.html"));
    wait_loaded(*f.window, server.url("/two.html"));
    EXPECT_TRUE(wait_until([&] { return ended.load() != 0; }));
    EXPECT_EQ(ended.load(), 1);
  });
}

// Calls that a page makes while it is being replaced are answered to it, never to its successor
// of the same origin, whose first calls carry the same ids.
TEST(WebkitBridge, CallsFromAPageBeingReplacedNeverSettleTheNextPage) {
  PageServer server;
  // Page one calls old_call from pagehide, that is while page two is replacing it.
  server.page("/one.html",
              "<!DOCTYPE html><html><body><script>"
              "window.addEventListener('pagehide', () => { window.kestrune.old_call(); });"
              "</script></body></html>");
  server.page("/two.html", kPlainPage);
  Fixture f(page_at(server.url("/one.html"), {server.origin()}));
  // Holds new_call until opened, so page two's call is still pending when page one's answer comes
  // back.
  Gate new_gate;
  std::atomic<bool> old_answered{false};
  std::atomic<bool> new_running{false};
  f.window->expose("old_call", [&](const Json&) -> Json {
    old_answered.store(true);
    return "answer for page one";
  });
  f.window->expose("new_call", [&](const Json&) -> Json {
    new_running.store(true);
    new_gate.wait();
    return "answer for page two";
  });
  f.run([&] {
    wait_loaded(*f.window, server.url("/one.html"));
    f.window->load(server.url("/two.html"));
    wait_loaded(*f.window, server.url("/two.html"));
    f.window->run_script(
        "window.__result = 'pending';"
        "window.kestrune.new_call().then(v => { window.__result = v; });"
        "return null");
    ASSERT_TRUE(wait_until([&] { return new_running.load(); }));
    ASSERT_TRUE(wait_until([&] { return old_answered.load(); }));
    // Leaves time for a misrouted answer to page one's call to land on page two before the check
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(f.window->run_script("return window.__result"), "pending");
    // Released only after the check, so page two's result can come only from its own handler.
    new_gate.open();
    EXPECT_TRUE(wait_until(
        [&] { return f.window->run_script("return window.__result") == "answer for page two"; }));
  });
}

TEST(WebkitBridge, LoopbackNamesAndTheOriginTheFirstLoadLandsOn) {
  PageServer service;
  PageServer canonical;
  PageServer other;
  for (PageServer* s : {&service, &canonical, &other}) s->page("/page.html", kPlainPage);
  service.redirect("/start", canonical.url("/page.html"));
  service.redirect("/again", other.url("/page.html"));
  const std::string localhost = "http://localhost:" + std::to_string(service.port());

  struct Case {
    const char* what;
    std::string url;
    bool loopback_alike;
    bool served;
  };
  // localhost is allowed only when bridge_loopback_alike is set. /start redirects the first load
  // to the canonical server, whose origin is then allowed although it is not listed.
  const Case cases[] = {
      {"another loopback name in local mode", localhost + "/page.html", true, true},
      {"another loopback name otherwise", localhost + "/page.html", false, false},
      {"the origin a redirect of the first load ends on", service.url("/start"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WindowOptions o = page_at(c.url, {service.origin()});
    o.bridge_loopback_alike = c.loopback_alike;
    Fixture f(o);
    f.window->expose("get_version", [](const Json&) -> Json { return "1.0.4"; });
    f.run([&] {
      // The prefix is only "http" because each case lands on a different origin.
      wait_loaded(*f.window, "http");
      EXPECT_EQ(f.window->run_script(call_script("window.kestrune.get_version()"))[0], c.served);
      // Only the redirect case goes on to the later loads.
      if (c.url != service.url("/start")) return;
      // Only that first load counts: a later redirect elsewhere allows nothing more.
      f.window->load(service.url("/again"));
      wait_loaded(*f.window, other.origin());
      EXPECT_EQ(f.window->run_script(call_script("window.kestrune.get_version()")),
                Json::parse(R"([false, "not allowed", true])"));
      // Loaded directly, the canonical origin the first load landed on is still allowed.
      f.window->load(canonical.url("/page.html"));
      wait_loaded(*f.window, canonical.origin());
      EXPECT_EQ(f.window->run_script(call_script("window.kestrune.get_version()"))[0], true);
    });
  }
}

TEST(WebkitBridge, TheEnginesOwnDownloadsWriteNoFile) {
  PageServer allowed;
  PageServer foreign;
  // The process id makes the file names unique to this run, so the scan at the end cannot match
  // anything left by someone else.
  const std::string tag = "kestrune-engine-download-" + std::to_string(::getpid());
  // Marks both /attach pages as downloads rather than documents.
  const std::string attachment_headers =
      "Content-Disposition: attachment; filename=\"" + tag + "-1.sh\"\r\n";
  allowed.page("/attach", "#!/bin/sh\necho attached\n", attachment_headers);
  foreign.page("/attach", "#!/bin/sh\necho attached\n", attachment_headers);
  // A cross-origin child frame without bridge access tries both kinds.
  foreign.page("/child.html",
               "<!DOCTYPE html><html><body><script>"
               "const a = document.createElement('a');"
               "a.href = URL.createObjectURL(new Blob(['[Desktop Entry]'], {type: 'text/plain'}));"
               "a.download = '" + tag + "-2.desktop'; document.body.appendChild(a); a.click();"
               "setTimeout(() => { location.href = '/attach'; }, 200);"
               "</script></body></html>");
  // The allowed top page frames the foreign child, which tries a blob download link and then an
  // attachment navigation.
  allowed.page("/page.html", "<!DOCTYPE html><html><body><iframe src=\"" +
                                 foreign.url("/child.html") + "\"></iframe></body></html>");

  // Captures standard output so the refusal lines the window prints can be counted.
  testsupport::CapturedStdout out;
  Fixture f(page_at(allowed.url("/page.html"), {allowed.origin()}));
  f.run([&] {
    wait_loaded(*f.window, allowed.origin());
    // The top page tries too: an attachment in its own frame, and a download link.
    f.window->run_script(
        "const a = document.createElement('a');"
        "a.href = URL.createObjectURL(new Blob(['x'], {type: 'text/plain'}));"
        "a.download = '" + tag + "-3.txt'; document.body.appendChild(a); a.click();"
        "return null");
    // Waits until the child's attachment request has been served before the top frame loads its
    // own.
    ASSERT_TRUE(wait_until([&] { return foreign.hits("/attach").size() == 1; }));
    f.window->load(allowed.url("/attach"));
    // Four refusals are expected: the child's link and attachment, and the top page's link and
    // attachment. The loop counts occurrences of the refusal text.
    ASSERT_TRUE(wait_until([&] {
      const std::string text = out.text();
      std::size_t refused = 0;
      for (std::size_t at = text.find("已拒绝网页自行下载"); at != std::string::npos;
           at = text.find("已拒绝网页自行下载", at + 1)) {
        ++refused;
      }
      return refused >= 4;
    })) << out.text();
    // The top frame's attachment load did not replace the committed page.
    EXPECT_EQ(f.window->committed_uri(), allowed.url("/page.html"));  // the attachment was not shown
  });
  // Scans the home folder and, where one is configured, the user's download folder for any entry
  // starting with the tag.
  std::vector<fs::path> folders = {fs::path(g_get_home_dir())};
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    folders.emplace_back(downloads);
  }
  for (const auto& folder : folders) {
    std::error_code ec;
    // The error_code form makes a missing folder yield no entries instead of throwing.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      EXPECT_EQ(entry.path().filename().string().rfind(tag, 0), std::string::npos)
          << "written: " << entry.path();
    }
  }
}

TEST(WebkitWindow, FolderPickerFromAWorkerThread) {
  testsupport::TempDir chosen;
  WindowOptions o;
  o.html = "<!DOCTYPE html><html><body>picker</body></html>";
  Fixture f(o);
  // pick_folder blocks the handler's worker thread until the dialog is answered. A cancel gives
  // null; otherwise the optional's vector becomes a JSON array.
  f.window->expose("pick", [&](const Json& args) -> Json {
    auto answer = f.window->pick_folder(args.at(0).get<std::string>());
    if (!answer) return nullptr;
    return Json(*answer);
  });
  f.run([&] {
    wait_loaded(*f.window);
    // Cancelled; a start folder that does not exist is no error.
    const std::string missing = (chosen.path() / "Documents" / "gone").string();
    f.window->run_script("window.__pick = window.kestrune.pick(" + Json(missing).dump() +
                         "); return null");
    // answer_folder_dialog reports false while no dialog is open, so the wait retries until the
    // dialog appears and then cancels it.
    ASSERT_TRUE(wait_until([&] { return f.window->answer_folder_dialog(std::nullopt); }));
    EXPECT_EQ(f.window->run_script("return await window.__pick"), nullptr);
    // Accepted: the chosen folder comes back as UTF-8 text.
    const fs::path folder = chosen.path() / "选择的文件夹";
    fs::create_directories(folder);
    f.window->run_script("window.__pick = window.kestrune.pick('/'); return null");
    ASSERT_TRUE(wait_until([&] { return f.window->answer_folder_dialog(folder.string()); }));
    EXPECT_EQ(f.window->run_script("return await window.__pick"),
              Json::array({folder.string()}));
    // No dialog left open.
    EXPECT_FALSE(f.window->answer_folder_dialog(std::nullopt));

    // The GUI thread itself would block the loop the dialog needs: refused at once.
    struct Probe {
      decltype(f.window) window;
      // Written from the GUI thread and read by the driver thread, hence atomic.
      std::atomic<int> outcome{0};  // 1 returned, 2 logic_error, 3 another failure
    };
    // The idle callback gets its own heap copy of the shared pointer. The destroy notifier deletes
    // that copy once the source is removed, so the Probe outlives the callback.
    auto probe = std::make_shared<Probe>();
    probe->window = f.window;
    // Queued on the GUI loop, so pick_folder runs on the GUI thread; the test expects it to throw
    // logic_error there.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto& p = **static_cast<std::shared_ptr<Probe>*>(data);
          try {
            p.window->pick_folder("/");
            p.outcome = 1;
          } catch (const std::logic_error&) {
            p.outcome = 2;
          } catch (...) {
            p.outcome = 3;
          }
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Probe>(probe),
        [](gpointer data) { delete static_cast<std::shared_ptr<Probe>*>(data); });
    ASSERT_TRUE(wait_until([&] { return probe->outcome.load() != 0; }));
    EXPECT_EQ(probe->outcome.load(), 2);
    // The refused call opened no dialog.
    EXPECT_FALSE(f.window->answer_folder_dialog(std::nullopt));
  });
}

TEST(WebkitWindow, OneFolderDialogAtATimeOthersAnsweredAtOnce) {
  WindowOptions o;
  o.html = "<!DOCTYPE html><html><body>picker</body></html>";
  Fixture f(o);
  f.window->expose("open_folder", [&](const Json&) -> Json {
    auto answer = f.window->pick_folder("/");
    if (!answer) return nullptr;
    return Json(*answer);
  });
  f.run([&] {
    wait_loaded(*f.window);
    // 100 calls at once; each settle is counted in window.__settled.
    f.window->run_script(
        "window.__settled = 0;"
        "window.__all = Promise.all(Array.from({length: 100}, () =>"
        "  window.kestrune.open_folder().then(v => { window.__settled++; return v; })));"
        "return null");
    // 99 calls come back as cancelled within a second while one dialog stays open.
    EXPECT_TRUE(wait_until([&] { return f.window->run_script("return window.__settled") == 99; }, 1));
    // The single open dialog is cancelled, and then all 100 results are null.
    ASSERT_TRUE(wait_until([&] { return f.window->answer_folder_dialog(std::nullopt); }));
    EXPECT_EQ(f.window->run_script("return (await window.__all).filter(v => v !== null).length"), 0);
    // A second answer finds no dialog, so only one was ever opened.
    EXPECT_FALSE(f.window->answer_folder_dialog(std::nullopt));  // there was only one
    // Once it is closed, the next call opens a dialog again.
    f.window->run_script("window.__pick = window.kestrune.open_folder(); return null");
    ASSERT_TRUE(wait_until([&] { return f.window->answer_folder_dialog(std::nullopt); }));
    EXPECT_EQ(f.window->run_script("return await window.__pick"), nullptr);
  });
}

TEST(WebkitWindow, ClosingTheWindowEndsAWaitingPickerAndTheLoop) {
  WindowOptions o;
  o.html = "<!DOCTYPE html><html><body>picker</body></html>";
  Fixture f(o);
  // Starts as a value, not nullopt, so the check after the session shows pick_folder really
  // returned nullopt.
  std::optional<std::vector<std::string>> answer{std::vector<std::string>{"unset"}};
  std::thread picker;
  f.run([&] {
    wait_loaded(*f.window);
    // This thread blocks inside pick_folder until destroying the window ends the dialog.
    picker = std::thread([&] { answer = f.window->pick_folder("/"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the dialog come up
    // show, restore and destroy from this thread; a second destroy does nothing.
    f.window->show();
    f.window->restore();
    // Destroying the window ends the loop, so run() returns and the picker thread can be joined.
    f.window->destroy();
    f.window->destroy();
  });
  picker.join();
  EXPECT_FALSE(answer.has_value());
  EXPECT_FALSE(f.window->is_open());
  // Called after the loop is over; it must still do nothing.
  f.window->destroy();  // after the loop ended: still nothing happens
}

TEST(WebkitWindow, DestroyedBeforeTheLoopStartsTheLoopReturnsAtOnce) {
  WindowOptions o;
  o.html = "<p>never shown</p>";
  Fixture f(o);
  // Destroyed before start, so start must return quickly instead of running a loop with no window;
  // five seconds is the bound.
  f.window->destroy();
  const auto started = std::chrono::steady_clock::now();
  f.facility->start(f.gui());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(f.window->is_open());
}

// ---- storage across restarts ------------------------------------------------------------------
// The program ends with _exit right after its GUI loop returns, so the storage test runs each
// session in a child process that does the same.

int run_child(const std::string& phase, const std::string& storage, const std::string& url,
              const std::string& out) {
  // Reruns this test binary, filtered to ChildSession. /proc/self/exe names the running executable
  // on Linux.
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=WebkitStorage.ChildSession"};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  // The phase, storage folder, page address and result file reach the child only through these
  // variables.
  env_text.push_back("TALLOWIN_STORAGE_PHASE=" + phase);
  env_text.push_back("TALLOWIN_STORAGE_DIR=" + storage);
  env_text.push_back("TALLOWIN_STORAGE_URL=" + url);
  env_text.push_back("TALLOWIN_STORAGE_OUT=" + out);
  std::vector<char*> argv;
  // The pointers point into args and env_text, which stay alive until posix_spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) {
    return -1;
  }
  int status = 0;
  // Polls waitpid with WNOHANG every 20 ms, for up to 60 s.
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -2;
  }
  // -1 means spawn failed, -2 timed out (the child was killed), -3 ended by a signal; otherwise
  // the child's exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST(WebkitStorage, ChildSession) {
  const char* phase = std::getenv("TALLOWIN_STORAGE_PHASE");
  // In a normal run no phase is set, so this test only skips.
  if (phase == nullptr) GTEST_SKIP() << "runs as a child of LocalStorageAndCookiesSurviveARestart";
  const std::string storage = std::getenv("TALLOWIN_STORAGE_DIR");
  const std::string url = std::getenv("TALLOWIN_STORAGE_URL");
  const std::string out = std::getenv("TALLOWIN_STORAGE_OUT");
  auto facility = make_webkit_webview();
  WindowOptions o;
  o.url = url;
  auto window = std::dynamic_pointer_cast<WebkitWindow>(facility->create_window(o));
  GuiOptions gui;
  gui.storage_path = storage;
  Json seen;
  run_session(*facility, window, gui, [&] {
    wait_loaded(*window, url);
    // The write phase stores values first. Both phases then read them back, the read phase from
    // what the earlier process left in the storage folder.
    if (std::string(phase) == "write") {
      window->run_script(
          "localStorage.setItem('kept', '保存的值');"
          "document.cookie = 'session_kept=yes; max-age=86400; path=/';"
          "return null");
    }
    seen = window->run_script("return [localStorage.getItem('kept'), document.cookie]");
  });
  // The parent reads the result from this file. The flush is needed because _exit does not flush
  // stdio buffers.
  testsupport::write_file(out, seen.dump());
  std::fflush(stdout);
  // Ends like the program does, right after the loop; the exit status is 1 if any check in this
  // process failed.
  _exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(WebkitStorage, LocalStorageAndCookiesSurviveARestart) {
  PageServer server;
  server.page("/store.html", "<!DOCTYPE html><html><body>store</body></html>");
  testsupport::TempDir dir;
  // Both child runs share this folder; what the second one sees shows what the first one stored
  // there.
  const std::string storage = (dir.path() / "webview_data").string();
  fs::create_directories(storage);
  const std::string out = (dir.path() / "seen.json").string();

  // Both runs load the same server and port, so the second page has the same origin as the first.
  // The cookie's max-age makes it persistent rather than session-only.
  ASSERT_EQ(run_child("write", storage, server.url("/store.html"), out), 0);
  EXPECT_EQ(Json::parse(testsupport::read_file(out)),
            Json::parse(R"(["保存的值", "session_kept=yes"])"));
  ASSERT_EQ(run_child("read", storage, server.url("/store.html"), out), 0);
  EXPECT_EQ(Json::parse(testsupport::read_file(out)),
            Json::parse(R"(["保存的值", "session_kept=yes"])"));
}

}  // namespace
