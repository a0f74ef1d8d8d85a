#pragma once

// Bridge scenarios every web-view engine must pass, written once for both engines' windows
// (anything with run_script, load and expose) and run from a session's driving thread.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/platform/facilities.hpp"
#include "desktop_client/util/answer_json.hpp"
#include "desktop_client/util/json.hpp"
#include "webkit_harness.hpp"

namespace bridge_checks {

using desktop_client::Json;
using webkit_harness::PageServer;
using webkit_harness::wait_until;

// Waits until the window's top frame has loaded a document whose address starts so.
using WaitLoaded = std::function<void(const std::string& address_prefix)>;

inline const std::string kPlainPage =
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

// The page's view of one call: [resolved?, value or error message, rejected with an Error?].
inline std::string call_script(const std::string& call) {
  return "try { const value = await " + call +
         "; return [true, value, false]; }"
         " catch (e) { return [false, String(e && e.message), e instanceof Error]; }";
}

// Operations that echo their arguments, fail, or wait at a gate, and where they ran.
class WorkerCalls {
 public:
  template <class Window>
  void expose_on(Window& window) {
    window.expose("echo", [this](const Json& args) {
      std::lock_guard lock(mutex_);
      threads_.insert(std::this_thread::get_id());
      return Json{{"args", args}};
    });
    window.expose("fail", [](const Json&) -> Json {
      throw std::runtime_error("上传失败: HTTP 500 \"quoted\" </script>\u2028");
    });
    window.expose("slow", [this](const Json&) -> Json {
      slow_running_.store(true);
      slow_gate_.wait();
      return "slow done";
    });
  }

  // From the driving thread, on a loaded page of an allowed origin.
  template <class Window>
  void check_calls(Window& window) {
    // The bridge was there before the page's first script.
    EXPECT_EQ(window.run_script("return window.__seenAtParse"), "object");
    // Arguments arrive as the page passed them, however many there are.
    EXPECT_EQ(window.run_script(call_script("window.kestrune.echo()")),
              Json::parse(R"([true, {"args": []}, false])"));
    EXPECT_EQ(window.run_script(call_script(
                  "window.kestrune.echo(1, 'two', {three: [3, 4.5]}, null, '中文 \\u2028 \"')")),
              Json::parse(R"([true, {"args": [1, "two", {"three": [3, 4.5]}, null,
                                    "中文 \u2028 \""]}, false])"));
    // A failure rejects with an Error carrying exactly the failure's text.
    EXPECT_EQ(window.run_script(call_script("window.kestrune.fail({path: 'x'})")),
              Json::array({false, "上传失败: HTTP 500 \"quoted\" </script>\u2028", true}));
    // A name nobody registered rejects too.
    const Json unknown = window.run_script(call_script("window.kestrune.no_such_thing()"));
    EXPECT_EQ(unknown[0], false);
    EXPECT_EQ(unknown[2], true);
    // Calls run on worker threads: a blocked call does not hold up the next one.
    window.run_script("window.__slow = window.kestrune.slow(); return null");
    ASSERT_TRUE(wait_until([&] { return slow_running_.load(); }));
    EXPECT_EQ(window.run_script(call_script("window.kestrune.echo('meanwhile')"))[0], true);
    slow_gate_.open();
    EXPECT_EQ(window.run_script(call_script("window.__slow")),
              Json::parse(R"([true, "slow done", false])"));
  }

  // After the session, on the test's (the loop's) thread.
  void check_threads() {
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(threads_.empty());
    EXPECT_EQ(threads_.count(main_thread_), 0u);
  }

 private:
  const std::thread::id main_thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::set<std::thread::id> threads_;
  Gate slow_gate_;
  std::atomic<bool> slow_running_{false};
};

// A child page that reports to its parent what it reached: its own bridge, its parent's, the
// engine's transport (transport_probe, an expression whose type is reported) and a forged call
// event on the parent's document. Forged events straight into the transport reach nobody.
inline std::string child_frame_page(const std::string& transport_probe) {
  return "<!DOCTYPE html><html><body><script>"
         "(async () => {"
         "  const out = {};"
         "  try { await window.kestrune.get_version(); out.own = 'resolved'; }"
         "  catch (e) { out.own = e.message; }"
         "  try { await window.parent.kestrune.get_version(); out.parent = 'resolved'; }"
         "  catch (e) { out.parent = String(e.name); }"
         "  out.transport = typeof (" + transport_probe + ");"
         "  document.dispatchEvent(new CustomEvent('kestrune-bridge-call',"
         "    {detail: JSON.stringify({id: 1, name: 'get_version', args: []})}));"
         "  try { window.parent.document.dispatchEvent(new CustomEvent('kestrune-bridge-call',"
         "    {detail: JSON.stringify({id: 2, name: 'get_version', args: []})})); out.forged = 'sent'; }"
         "  catch (e) { out.forged = String(e.name); }"
         "  window.parent.postMessage(JSON.stringify(out), '*');"
         "})();"
         "</script></body></html>";
}

// Serves the child page on both servers and, on the allowed one, "/frames.html": a page with
// a child of the foreign origin and one of its own origin, collecting their reports.
inline void serve_frames(PageServer& allowed, PageServer& foreign, const std::string& transport_probe) {
  const std::string child = child_frame_page(transport_probe);
  foreign.page("/child.html", child);
  allowed.page("/child.html", child);
  allowed.page("/frames.html",
               "<!DOCTYPE html><html><body><script>"
               "window.__reports = [];"
               "window.addEventListener('message', (e) => window.__reports.push(JSON.parse(e.data)));"
               "</script>"
               "<iframe src=\"" + foreign.url("/child.html") + "\"></iframe>"
               "<iframe src=\"/child.html\"></iframe>"
               "</body></html>");
}

// In a window showing the allowed "/frames.html" with get_version exposed: only the frame of
// the page's own origin reaches the bridge, and only through its parent.
template <class Window>
void check_child_frames(Window& window) {
  ASSERT_TRUE(wait_until([&] { return window.run_script("return window.__reports.length") == 2; }, 20));
  const Json reports = window.run_script("return window.__reports");
  int same_origin = 0;
  for (const auto& report : reports) {
    EXPECT_EQ(report["own"], "not allowed") << report.dump();
    EXPECT_EQ(report["transport"], "undefined") << report.dump();
    if (report["parent"] == "resolved") {
      ++same_origin;
    } else {
      EXPECT_EQ(report["parent"], "SecurityError") << report.dump();
      EXPECT_EQ(report["forged"], "SecurityError") << report.dump();
    }
  }
  EXPECT_EQ(same_origin, 1);
  // The top frame itself is served.
  EXPECT_EQ(window.run_script(call_script("window.kestrune.get_version()"))[0], true);
}

// A window of Fixture on the allowed "/frames.html" (options) with get_version exposed: the
// checks above, and the calls that reached the operation. loaded(window, prefix) waits for
// the page.
template <class Fixture, class Loaded>
void check_child_frames_session(const desktop_client::platform::WindowOptions& options,
                                const std::string& allowed_origin, const Loaded& loaded) {
  Fixture f(options);
  std::atomic<int> calls{0};
  f.window->expose("get_version", [&](const Json&) -> Json {
    ++calls;
    return "1.0.4";
  });
  f.run([&] {
    loaded(*f.window, allowed_origin);
    check_child_frames(*f.window);
  });
  // The top frame's call, the same-origin frame's call through its parent and its forged
  // event on the parent's document; the foreign frame reached nothing.
  EXPECT_EQ(calls.load(), 3);
}

// A session on server's "/one.html" (kPlainPage) whose answer for page one comes after page
// two made its own first call with the same id: the stale answer must not settle it.
template <class Fixture>
void check_replaced_page_gets_no_answer(Fixture& f, PageServer& server, const WaitLoaded& loaded) {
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
    loaded(server.url("/one.html"));
    f.window->run_script("window.kestrune.old_call(); return null");  // call id 1 of page one
    ASSERT_TRUE(wait_until([&] { return old_running.load(); }));
    f.window->load(server.url("/two.html"));
    loaded(server.url("/two.html"));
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

// Answers of the service that a stricter reader than the page's refuses: served as they are,
// and answered by the operation "service_answer" (argument: the index) the way the uploads pass
// them on. The page must get the very value its own fetch().json() makes of the same bytes.
class ServiceAnswers {
 public:
  ServiceAnswers() {
    bodies_ = {
        R"({"lone":"\ud800","low":"x\udfff","byte":"\udc80","big":1e400,"small":-1e400,"int":99999999999999999999})",
        "\xEF\xBB\xBF \r\n[ 1e400 , -0 , 0.1 , 1E-400 , \"\\ud83d\\ude00\" ]\n",
        "\"bad \xFF byte, cut \xE2\x82 short, line\xE2\x80\xA8sep\"",
        R"({"__proto__":{"p":1},"\u005f_proto__":2,"a":1,"a":2,"1":"one","0":"zero"})",
        std::string(200, '[') + "\"\\ud800\"" + std::string(200, ']'),
    };
    // Beyond the size at which answers travel in pieces.
    std::string big = "[";
    for (int i = 0; i < 40000; ++i) big += std::string(i > 0 ? "," : "") + R"({"n":1e400,"s":"\ud800)" + std::to_string(i) + "\"}";
    bodies_.push_back(big + "]");
  }

  template <class Window>
  void expose_on(Window& window, PageServer& server) {
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
      server.page("/answer/" + std::to_string(i), bodies_[i]);
    }
    window.expose("service_answer", [this](const Json& args) {
      const std::string& body = bodies_.at(args.at(0).get<std::size_t>());
      return desktop_client::platform::BridgeResult::from_json_text(
          R"({"success":true,"data":)" +
          desktop_client::util::answer_json_text(body, desktop_client::util::ANSWER_JSON_LIMITS) + "}");
    });
  }

  // On a loaded page of server's origin.
  template <class Window>
  void check(Window& window) {
    const Json seen = window.run_script(R"JS(
      const same = (a, b) => {
        if (typeof a !== typeof b) return false;
        if (typeof a === 'number') return Object.is(a, b);
        if (a === null || typeof a !== 'object') return a === b;
        if (Array.isArray(a) !== Array.isArray(b)) return false;
        if (Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return false;
        const ka = Object.keys(a), kb = Object.keys(b);
        return ka.length === kb.length && ka.every((k, i) => k === kb[i] && same(a[k], b[k]));
      };
      const out = [];
      for (let i = 0; i < )JS" + std::to_string(bodies_.size()) + R"JS(; i++) {
        const expected = await (await fetch('/answer/' + i)).json();
        const answer = await window.kestrune.service_answer(i);
        out.push(answer.success === true && same(answer.data, expected));
      }
      return out;)JS", 120);
    EXPECT_EQ(seen, Json(std::vector<bool>(bodies_.size(), true)));
  }

 private:
  std::vector<std::string> bodies_;
};

// A window of Fixture on a page of its own server (page_at(url, allowed origins) makes its
// options) whose operation passes the service's answers on: the page reads each as it reads
// the answer itself. loaded(window, prefix) waits for the page.
template <class Fixture, class PageAt, class Loaded>
void check_service_answers_session(const PageAt& page_at, const Loaded& loaded) {
  PageServer server;
  server.page("/page.html", kPlainPage);
  Fixture f(page_at(server.url("/page.html"), {server.origin()}));
  ServiceAnswers answers;
  answers.expose_on(*f.window, server);
  f.run([&] {
    loaded(*f.window, server.origin());
    answers.check(*f.window);
  });
}

}  // namespace bridge_checks
