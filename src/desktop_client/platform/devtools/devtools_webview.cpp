#include "desktop_client/platform/devtools/devtools_webview.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop_client/platform/bridge_core.hpp"
#include "desktop_client/platform/dialog_gate.hpp"
#include "desktop_client/platform/engine_downloads.hpp"
#include "desktop_client/platform/renderer_crashes.hpp"
#include "desktop_client/platform/devtools/bridge_script.hpp"
#include "desktop_client/platform/devtools/profile_lock.hpp"
#include "desktop_client/platform/devtools/first_answer.hpp"
#include "desktop_client/platform/devtools/protocol.hpp"
#include "desktop_client/util/console.hpp"
#include "desktop_client/util/files.hpp"

namespace desktop_client::platform::devtools {

namespace {

// Longest wait for one start-up step of the browser (a cold start on a slow disk included).
constexpr double kStartStepSeconds = 30;

// How long a browser asked to close may take to write its cookies and site storage before it
// is ended.
constexpr double kQuitGraceSeconds = 5;

constexpr const char* kEndedDuringStart = "the browser ended during start-up";

std::optional<Json> parse_colour(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  int value[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const std::string part = text.substr(1 + 2 * i, 2);
    if (!std::isxdigit(static_cast<unsigned char>(part[0])) ||
        !std::isxdigit(static_cast<unsigned char>(part[1]))) {
      return std::nullopt;
    }
    value[i] = std::stoi(part, nullptr, 16);
  }
  return Json{{"r", value[0]}, {"g", value[1]}, {"b", value[2]}, {"a", 1}};
}

std::string html_escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Pages of the browser's own interface (its menus and pop-ups are pages too), never our window.
bool browser_own_page(const std::string& url) {
  for (const char* scheme : {"chrome:", "chrome-untrusted:", "edge:", "devtools:"}) {
    if (url.rfind(scheme, 0) == 0) return true;
  }
  return false;
}

enum class WindowState { pending, starting, open, closed };

struct Context {
  std::string frame;
  std::string unique_id;
  bool is_default = false;
  std::string name;
};

// The browser's page target we drive, as it was attached.
struct Attached {
  std::string target;
  std::string session;
  bool waiting = false;  // held before its first load until we let it run
};

// Commands sent together whose answers are awaited together.
class Batch : public std::enable_shared_from_this<Batch> {
 public:
  // on_result runs on the reader thread, in order with the browser's events.
  void send(Connection& connection, const std::string& method, Json params,
            const std::string& session, std::function<void(const Json&)> on_result = {}) {
    {
      std::lock_guard lock(mutex_);
      ++left_;
    }
    auto self = shared_from_this();
    const bool sent = connection.send(
        method, std::move(params), session,
        [self, method, on_result = std::move(on_result)](bool ok, const Json& result) {
          if (ok && on_result) on_result(result);
          if (ok) {
            self->done({});
          } else {
            self->done(method + ": " +
                       (result.is_string() ? result.get<std::string>() : result.dump()));
          }
        });
    if (!sent) done(method + ": the browser's pipe closed");
  }

  // Throws ProtocolError with the first failure, or when an answer is late.
  void wait(double timeout_seconds) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] { return left_ == 0; })) {
      throw ProtocolError("the browser did not answer in time");
    }
    if (!failure_.empty()) throw ProtocolError(failure_);
  }

 private:
  void done(std::string failure) {
    {
      std::lock_guard lock(mutex_);
      --left_;
      if (failure_.empty()) failure_ = std::move(failure);
    }
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int left_ = 0;
  std::string failure_;
};

// A browser and the connection to it; both end with the loop.
struct Link {
  std::unique_ptr<BrowserProcess> process;
  std::unique_ptr<Connection> connection;
  bool answered = false;  // the browser spoke the protocol, so it can be asked to close
};

class DevtoolsWindowImpl : public DevtoolsWindow,
                           public std::enable_shared_from_this<DevtoolsWindowImpl> {
 public:
  DevtoolsWindowImpl(WindowOptions options, std::shared_ptr<GuiHost> host)
      : options_(std::move(options)),
        rule_{options_.bridge_origins, options_.bridge_loopback_alike},
        host_(std::move(host)) {}

  const WindowOptions& options() const { return options_; }

  // ---- WebWindow ----
  void expose(const std::string& name, BridgeFunction function) override {
    std::lock_guard lock(mutex_);
    functions_[name] = std::move(function);
  }

  std::optional<std::vector<std::string>> pick_folder(const std::string& start_folder) override {
    // The page runs, and may call, while the window is still starting; the dialog then shows
    // once the loop runs.
    const WindowState state = state_.load();
    if (state != WindowState::open && state != WindowState::starting) return std::nullopt;
    const DialogGate::Pass pass = dialog_gate_.try_enter();
    if (!pass) return std::nullopt;
    return host_->pick_folder(start_folder);
  }

  void show() override { send_window_state(false); }
  void restore() override { send_window_state(true); }

  void destroy() override {
    WindowState expected = WindowState::pending;
    if (state_.compare_exchange_strong(expected, WindowState::closed)) return;  // never shown
    if (expected == WindowState::closed) return;
    destroy_requested_.store(true);
    if (auto link = current_link()) link->connection->send("Browser.close", Json::object());
    close_window();
    // The caller may end the process next (the quit sequence does): not before the browser
    // has closed by itself or been ended after its grace.
    await_browser_gone();
  }

  // ---- DevtoolsWindow ----
  Json run_script(const std::string& body, double timeout_seconds) override {
    auto link = open_link("run_script");
    Json params = {{"expression", "(async () => {" + body + "\n})()"},
                   {"awaitPromise", true},
                   {"returnByValue", true}};
    const Json answer = link->connection->call("Runtime.evaluate", std::move(params),
                                               session(), timeout_seconds);
    if (answer.contains("exceptionDetails")) {
      const Json& details = answer["exceptionDetails"];
      std::string text = details.value("text", std::string("script failed"));
      if (details.contains("exception") && details["exception"].contains("description") &&
          details["exception"]["description"].is_string()) {
        text = details["exception"]["description"].get<std::string>();
      }
      throw std::runtime_error(text);
    }
    const Json& result = answer["result"];
    return result.contains("value") ? result["value"] : Json();
  }

  std::string committed_url() const override {
    std::lock_guard lock(mutex_);
    return page_.committed_url;
  }

  void load(const std::string& url, double timeout_seconds) override {
    auto link = open_link("load");
    link->connection->call("Page.navigate", {{"url", url}}, session(), timeout_seconds);
  }

  int page_loads() const override { return page_loads_.load(); }
  bool destroy_requested() const { return destroy_requested_.load(); }
  bool is_open() const override { return state_.load() == WindowState::open; }

  // ---- the loop's thread ----
  // Claims the window for a start; false when it was destroyed first.
  bool begin_start() {
    {
      std::lock_guard lock(mutex_);
      loop_thread_ = std::this_thread::get_id();
    }
    WindowState expected = WindowState::pending;
    return state_.compare_exchange_strong(expected, WindowState::starting);
  }

  // After a started window's browser has ended (or never started).
  void browser_gone() {
    {
      std::lock_guard lock(mutex_);
      browser_gone_ = true;
    }
    gone_cv_.notify_all();
  }

  // Connects to the browser and opens the page; throws when the browser does not follow.
  void open(const std::shared_ptr<Link>& link) {
    {
      std::lock_guard lock(mutex_);
      link_ = link;
    }
    Connection& connection = *link->connection;
    auto self = shared_from_this();
    connection.start(
        [self](const std::string& method, const Json& params, const std::string& session) {
          self->on_event(method, params, session);
        },
        [self] { self->close_window(); });
    switch (await_first_answer(connection, *link->process,
                               [self] { return self->state_.load() == WindowState::closed; })) {
      case FirstAnswer::answered:
        link->answered = true;
        break;
      case FirstAnswer::pipe_closed:
        throw std::runtime_error(kEndedDuringStart);
      case FirstAnswer::cancelled:
        throw std::runtime_error("the window was closed during start-up");
    }

    // The window's page was asked for on the command line, so it loads while the browser
    // starts. A page target that the browser creates after reading this waits for us before
    // it loads; one created earlier is checked below.
    connection.send("Target.setAutoAttach",
                    {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
    connection.send("Target.setDiscoverTargets", {{"discover", true}});
    Attached attached;
    {
      std::unique_lock lock(mutex_);
      target_cv_.wait_for(lock, std::chrono::duration<double>(kStartStepSeconds),
                          [&] { return attached_.has_value() || connection.closed(); });
      if (!attached_) {
        throw std::runtime_error(connection.closed() ? kEndedDuringStart
                                                     : "the browser opened no window in time");
      }
      attached = *attached_;
    }
    try {
      set_up_page(connection, attached);
    } catch (const ProtocolError&) {
      if (connection.closed()) throw std::runtime_error(kEndedDuringStart);
      throw;
    }
    WindowState expected = WindowState::starting;
    state_.compare_exchange_strong(expected, WindowState::open);
    if (connection.closed()) close_window();
  }

  // Puts the bridge in place, then lets the page load or checks the one already shown.
  void set_up_page(Connection& connection, const Attached& attached) {
    auto self = shared_from_this();
    const std::string& s = attached.session;
    // Sent together and confirmed together; the page world's script comes last, so a
    // document that has it also has the binding and the relay.
    auto batch = std::make_shared<Batch>();
    // For the whole browser (other windows and frames of the page too), before the page runs.
    batch->send(connection, "Browser.setDownloadBehavior",
                {{"behavior", "deny"}, {"eventsEnabled", true}}, {});
    batch->send(connection, "Page.enable", Json::object(), s);
    batch->send(connection, "Page.getFrameTree", Json::object(), s,
                [self](const Json& result) { self->seed_page(result); });
    batch->send(connection, "Runtime.enable", Json::object(), s);
    batch->send(connection, "Runtime.addBinding",
                {{"name", kBridgeBinding}, {"executionContextName", kBridgeWorld}}, s);
    batch->send(connection, "Page.addScriptToEvaluateOnNewDocument",
                {{"source", bridge_relay_script()}, {"worldName", kBridgeWorld}}, s);
    batch->send(connection, "Page.addScriptToEvaluateOnNewDocument",
                {{"source", bridge_page_script()}}, s);
    if (auto colour = parse_colour(options_.background_color)) {
      batch->send(connection, "Emulation.setDefaultBackgroundColorOverride", {{"color", *colour}}, s);
    }
    connection.send("Browser.getWindowForTarget", {{"targetId", attached.target}}, {},
                    [self](bool ok, const Json& result) {
                      // Without it show and restore do nothing; the page works all the same.
                      if (ok && result.is_object()) self->window_id_.store(result.value("windowId", 0));
                    });
    batch->wait(kStartStepSeconds);
    if (attached.waiting) {
      connection.call("Runtime.runIfWaitingForDebugger", Json::object(), s, kStartStepSeconds);
    }

    if (!options_.url.empty()) {
      // A page that was shown before the scripts were in place has no bridge: load it again.
      // The empty first document is replaced by the page, which then has them.
      if (!attached.waiting) {
        const Json answer = connection.call(
            "Runtime.evaluate",
            {{"expression", "location.href === 'about:blank' || "
                            "typeof window.__kestrune_settle === 'function'"},
             {"returnByValue", true}},
            s, kStartStepSeconds);
        const Json& result = answer.value("result", Json::object());
        if (!result.value("value", false)) {
          connection.call("Page.navigate", {{"url", options_.url}}, s, kStartStepSeconds);
        }
      }
    } else {
      navigate_inline(connection, s, options_.html);
    }
  }

  // After the loop: nothing more is sent to the browser.
  void finish() {
    state_.store(WindowState::closed);
    std::lock_guard lock(mutex_);
    link_.reset();
  }

 private:
  std::string session() const {
    std::lock_guard lock(mutex_);
    return session_;
  }

  std::shared_ptr<Link> current_link() const {
    std::lock_guard lock(mutex_);
    return link_;
  }

  std::shared_ptr<Link> open_link(const char* what) const {
    auto link = current_link();
    if (!link || state_.load() != WindowState::open) {
      throw std::runtime_error(std::string(what) + ": the window is not on screen");
    }
    return link;
  }

  void await_browser_gone() {
    std::unique_lock lock(mutex_);
    // On the loop's own thread the loop cannot end while we wait.
    if (std::this_thread::get_id() == loop_thread_) return;
    gone_cv_.wait_for(lock, std::chrono::duration<double>(2 * kQuitGraceSeconds + 5),
                      [&] { return browser_gone_; });
  }

  void close_window() {
    const WindowState was = state_.exchange(WindowState::closed);
    if (was != WindowState::closed) host_->quit();
    { std::lock_guard lock(mutex_); }  // a start-up waiting for the target sees it at once
    target_cv_.notify_all();
  }

  void send_window_state(bool to_front) {
    if (state_.load() != WindowState::open) return;
    auto link = current_link();
    if (!link) return;
    const int window = window_id_.load();
    if (window != 0) {
      link->connection->send("Browser.setWindowBounds",
                             {{"windowId", window}, {"bounds", {{"windowState", "normal"}}}});
    }
    if (to_front) link->connection->send("Page.bringToFront", Json::object(), session());
  }

  // Reader thread.
  void on_event(const std::string& method, const Json& params, const std::string& session_id) {
    if (session_id.empty()) {
      on_browser_event(method, params);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (session_id != session_) return;
    }
    if (method == "Runtime.bindingCalled") {
      on_binding_called(params);
    } else if (method == "Runtime.executionContextCreated") {
      const Json& c = params.value("context", Json::object());
      const Json aux = c.value("auxData", Json::object());
      Context context;
      context.frame = aux.value("frameId", std::string());
      context.is_default = aux.value("isDefault", false);
      context.unique_id = c.value("uniqueId", std::string());
      context.name = c.value("name", std::string());
      std::lock_guard lock(mutex_);
      contexts_[c.value("id", 0LL)] = std::move(context);
    } else if (method == "Runtime.executionContextDestroyed") {
      std::lock_guard lock(mutex_);
      contexts_.erase(params.value("executionContextId", 0LL));
    } else if (method == "Runtime.executionContextsCleared") {
      std::lock_guard lock(mutex_);
      contexts_.clear();
    } else if (method == "Page.frameNavigated") {
      const Json& frame = params.value("frame", Json::object());
      if (frame.contains("parentId")) return;
      std::lock_guard lock(mutex_);
      page_.main_frame = frame.value("id", std::string());
      page_.main_loader = frame.value("loaderId", std::string());
      page_.committed_url = frame.value("url", std::string());
      ++generation_;
      ++page_loads_;
    }
  }

  void on_browser_event(const std::string& method, const Json& params) {
    if (method == "Browser.downloadWillBegin") {
      // Denied by the browser before it has a file; only said here.
      report_refused_download(params.value("url", std::string()));
    } else if (method == "Target.attachedToTarget") {
      const Json& info = params.value("targetInfo", Json::object());
      const std::string session_id = params.value("sessionId", std::string());
      const bool waiting = params.value("waitingForDebugger", false);
      bool ours = false;
      {
        std::lock_guard lock(mutex_);
        if (!attached_ && info.value("type", std::string()) == "page" && !session_id.empty() &&
            !browser_own_page(info.value("url", std::string()))) {
          attached_ = Attached{info.value("targetId", std::string()), session_id, waiting};
          target_id_ = attached_->target;
          session_ = session_id;
          ours = true;
        }
      }
      if (ours) {
        target_cv_.notify_all();
        return;
      }
      // Not our window (one the page opened, a worker): it goes on without us.
      if (auto link = current_link()) {
        if (waiting) link->connection->send("Runtime.runIfWaitingForDebugger", Json::object(), session_id);
        link->connection->send("Target.detachFromTarget", {{"sessionId", session_id}});
      }
    } else if (method == "Target.targetCrashed") {
      if (our_target(params)) renderer_gone(params.value("status", std::string("crashed")));
    } else if (method == "Target.targetDestroyed") {
      if (our_target(params)) close_window();
    } else if (method == "Target.detachedFromTarget") {
      std::string session_id;
      {
        std::lock_guard lock(mutex_);
        session_id = session_;
      }
      if (!session_id.empty() && params.value("sessionId", std::string()) == session_id) {
        close_window();
      }
    }
  }

  bool our_target(const Json& params) const {
    std::lock_guard lock(mutex_);
    return !target_id_.empty() && params.value("targetId", std::string()) == target_id_;
  }

  // Reader thread: the document the top frame showed when the page's events were turned on,
  // which may have committed before (its own event came earlier and was not for us).
  void seed_page(const Json& result) {
    const Json frame = result.value("frameTree", Json::object()).value("frame", Json::object());
    if (!frame.is_object() || !frame.contains("id")) return;
    std::lock_guard lock(mutex_);
    // A commit reported since is newer than this answer, which may come from the process the
    // frame just left.
    if (!page_.main_frame.empty()) return;
    page_.main_frame = frame.value("id", std::string());
    page_.main_loader = frame.value("loaderId", std::string());
    page_.committed_url = frame.value("url", std::string());
    ++generation_;
    ++page_loads_;
  }

  // Any thread; never waits. Calls until its answer are held, then judged by it.
  void navigate_inline(Connection& connection, const std::string& s, const std::string& html) {
    {
      std::lock_guard lock(mutex_);
      inline_pending_ = true;
    }
    // The loader is recorded on the reader thread, in order with the page's own events.
    auto keep = shared_from_this();
    connection.send("Page.navigate", {{"url", html_data_url(html)}}, s,
                    [keep](bool ok, const Json& result) { keep->inline_navigated(ok, result); });
  }

  // Reader thread: the page's renderer died. Its target stays, showing an error; a navigation
  // gives it a new renderer, which gets the bridge's scripts and binding again.
  void renderer_gone(const std::string& why) {
    auto link = current_link();
    if (!link || state_.load() != WindowState::open) return;
    const std::string& fallback = options_.fallback_html;
    const CrashAction action = crashes_.next(std::chrono::steady_clock::now(), !fallback.empty());
    report_renderer_gone(action, why);
    const std::string s = session();
    if (action == CrashAction::fallback) {
      navigate_inline(*link->connection, s, fallback);
    } else if (action == CrashAction::reload && !options_.url.empty()) {
      link->connection->send("Page.navigate", {{"url", options_.url}}, s);
    } else if (action == CrashAction::reload) {
      navigate_inline(*link->connection, s, options_.html);
    }
  }

  // Reader thread: the answer of our inline navigation names the document we trust.
  void inline_navigated(bool ok, const Json& result) {
    std::vector<Json> held;
    {
      std::lock_guard lock(mutex_);
      inline_pending_ = false;
      if (ok && result.is_object()) page_.inline_loader = result.value("loaderId", std::string());
      held.swap(held_calls_);
    }
    if (!ok) error_line("[Window] cannot show the page: " + result.dump());
    for (const Json& params : held) on_binding_called(params);
  }

  // Reader thread.
  void on_binding_called(const Json& params) {
    if (params.value("name", std::string()) != kBridgeBinding) return;
    const long long context_id = params.value("executionContextId", 0LL);
    std::string reply_context;
    PageState page;
    std::uint64_t generation = 0;
    std::string frame;
    {
      std::lock_guard lock(mutex_);
      if (inline_pending_) {
        held_calls_.push_back(params);  // judged once we know which document is ours
        return;
      }
      const auto it = contexts_.find(context_id);
      if (it == contexts_.end() || it->second.name != kBridgeWorld) return;  // gone meanwhile
      frame = it->second.frame;
      for (const auto& [id, context] : contexts_) {
        if (context.frame == frame && context.is_default) reply_context = context.unique_id;
      }
      page = page_;
      generation = generation_;
    }
    if (reply_context.empty()) return;  // nobody left to answer
    const std::string payload = params.value("payload", std::string());
    if (judge_call(frame, page, rule_) != CallVerdict::serve) {
      const bridge::Decoded refused = bridge::reject_call(payload, "not allowed");
      if (refused.id) settle(reply_context, generation, *refused.id, false, refused.rejection);
      return;
    }
    bridge::Decoded decoded = bridge::decode_call(payload);
    if (!decoded.call) {
      if (decoded.id) settle(reply_context, generation, *decoded.id, false, decoded.rejection);
      return;
    }
    bridge::Call call = std::move(*decoded.call);
    BridgeFunction function;
    {
      std::lock_guard lock(mutex_);
      const auto it = functions_.find(call.name);
      if (it != functions_.end()) function = it->second;
    }
    if (!function) {
      settle(reply_context, generation, call.id, false, "unknown operation: " + call.name);
      return;
    }
    auto self = shared_from_this();
    const BridgeLane lane = function.lane();
    try {
      bridge::submit_call(lane, payload.size(), [self, function = std::move(function), args = std::move(call.args),
                                                 id = call.id, reply_context, generation]() mutable {
        bool ok = true;
        std::string answer;
        try {
          answer = bridge::answer_text(function(args));
        } catch (const std::exception& e) {
          ok = false;
          answer = e.what();
        } catch (...) {
          ok = false;
          answer = "unknown failure";
        }
        self->settle(reply_context, generation, id, ok, answer);
      });
    } catch (const bridge::QueueFull& e) {
      settle(reply_context, generation, call.id, false, e.what());
    } catch (const std::system_error& e) {
      settle(reply_context, generation, call.id, false,
             std::string("cannot run the operation: ") + e.what());
    }
  }

  // Any thread: hands one answer to the document that asked, if it is still shown.
  void settle(const std::string& context, std::uint64_t generation, long long id, bool ok,
              const std::string& answer) {
    std::shared_ptr<Link> link;
    std::string s;
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_) return;
      link = link_;
      s = session_;
    }
    if (!link) return;
    link->connection->send("Runtime.evaluate",
                           {{"expression", bridge_settle_script(id, ok, answer)},
                            {"uniqueContextId", context}},
                           s);
  }

  const WindowOptions options_;
  const bridge::OriginRule rule_;
  const std::shared_ptr<GuiHost> host_;
  std::atomic<WindowState> state_{WindowState::pending};
  std::atomic<int> window_id_{0};
  std::atomic<int> page_loads_{0};
  std::atomic<bool> destroy_requested_{false};
  DialogGate dialog_gate_;
  CrashRecovery crashes_;

  mutable std::mutex mutex_;
  std::condition_variable target_cv_;
  std::condition_variable gone_cv_;
  std::thread::id loop_thread_;  // none until a start claims the window
  bool browser_gone_ = false;
  std::map<std::string, BridgeFunction> functions_;
  std::shared_ptr<Link> link_;
  std::optional<Attached> attached_;
  std::string target_id_;
  std::string session_;
  std::map<long long, Context> contexts_;
  PageState page_;
  std::uint64_t generation_ = 0;
  bool inline_pending_ = false;
  std::vector<Json> held_calls_;
};

// The browser would make the folder itself (owner-only); its lock needs it first.
std::unique_ptr<ProfileLock> lock_storage(const std::string& folder) {
  const std::filesystem::path path = util::path_from(folder);
  std::error_code ec;
  if (std::filesystem::create_directories(path, ec)) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  return lock_profile(folder);
}

class DevtoolsWebViewFacility : public WebViewFacility {
 public:
  DevtoolsWebViewFacility(std::shared_ptr<BrowserLauncher> launcher, std::shared_ptr<GuiHost> host)
      : launcher_(std::move(launcher)), host_(std::move(host)) {}

  std::shared_ptr<WebWindow> create_window(const WindowOptions& options) override {
    std::lock_guard lock(mutex_);
    // One browser window per program: the browser's profile cannot be shared.
    if (window_) throw std::logic_error("this web view shows one window per program");
    window_ = std::make_shared<DevtoolsWindowImpl>(options, host_);
    return window_;
  }

  void claim_storage(const std::string& storage_path) override {
    std::lock_guard lock(mutex_);
    if (storage_locks_.count(storage_path) == 0) {
      storage_locks_[storage_path] = lock_storage(storage_path);
    }
  }

  void start(const GuiOptions& gui) override {
    std::shared_ptr<DevtoolsWindowImpl> window;
    {
      std::lock_guard lock(mutex_);
      window = window_;
    }
    if (!window || !window->begin_start()) return;
    struct Gone {
      DevtoolsWindowImpl& window;
      ~Gone() { window.browser_gone(); }
    } gone{*window};
    auto link = std::make_shared<Link>();
    try {
      // Held until the program ends.
      if (!gui.storage_path.empty()) claim_storage(gui.storage_path);
      link->process = launcher_->launch(browser_switches(window->options(), gui));
    } catch (...) {
      window->finish();
      throw;
    }
    link->connection = std::make_unique<Connection>(link->process->pipe());
    try {
      window->open(link);
    } catch (const std::exception& e) {
      end(*window, *link);
      // Destroyed while it was starting: the browser went away as asked.
      if (window->destroy_requested()) return;
      const std::string said = link->process->last_errors();
      if (said.empty()) throw;
      throw std::runtime_error(std::string(e.what()) + "; the browser's last lines:\n" + said);
    } catch (...) {
      end(*window, *link);
      if (window->destroy_requested()) return;
      throw;
    }
    try {
      host_->run();
    } catch (...) {
      end(*window, *link);
      throw;
    }
    end(*window, *link);
  }

 private:
  static void end(DevtoolsWindowImpl& window, Link& link) {
    window.finish();
    link.connection->close();
    // The browser ends with its last window or with the pipe; one that hangs is ended here.
    // One that never spoke the protocol was not asked to close and is not waited for.
    if (!link.process->wait_exit(link.answered ? kQuitGraceSeconds : 0)) {
      link.process->kill();
      link.process->wait_exit(5);
    }
  }

  const std::shared_ptr<BrowserLauncher> launcher_;
  const std::shared_ptr<GuiHost> host_;
  std::mutex mutex_;
  std::shared_ptr<DevtoolsWindowImpl> window_;
  std::map<std::string, std::unique_ptr<ProfileLock>> storage_locks_;
};

}  // namespace

CallVerdict judge_call(const std::string& calling_frame, const PageState& page,
                       const bridge::OriginRule& rule) {
  if (calling_frame.empty() || calling_frame != page.main_frame) return CallVerdict::refuse;
  // The inline document is trusted only as the load this facility started itself.
  if (!page.inline_loader.empty() && page.main_loader == page.inline_loader) {
    return CallVerdict::serve;
  }
  return bridge::origin_allowed(page.committed_url, rule) ? CallVerdict::serve
                                                          : CallVerdict::refuse;
}

std::vector<std::string> browser_switches(const WindowOptions& window, const GuiOptions& gui) {
  std::vector<std::string> switches = {"--no-first-run", "--no-default-browser-check",
                                       "--disable-default-apps"};
  if (gui.private_mode) {
    switches.push_back("--incognito");
  }
  if (!gui.storage_path.empty()) switches.push_back("--user-data-dir=" + gui.storage_path);
  if (gui.debug) switches.push_back("--auto-open-devtools-for-tabs");
  switches.push_back("--window-size=" + std::to_string(window.width) + "," +
                     std::to_string(window.height));
  // An application window (no tabs, no address bar). The service's page loads as the browser
  // starts; the inline page follows a blank page in the window's colours.
  if (!window.url.empty()) {
    switches.push_back("--app=" + window.url);
    return switches;
  }
  std::string first = "<!doctype html><meta charset=\"utf-8\"><title>" +
                      html_escape(window.title) + "</title>";
  if (parse_colour(window.background_color)) {
    first += "<style>html{background:" + window.background_color + "}</style>";
  }
  switches.push_back("--app=" + html_data_url(first));
  return switches;
}

std::shared_ptr<WebViewFacility> make_devtools_webview(std::shared_ptr<BrowserLauncher> launcher,
                                                       std::shared_ptr<GuiHost> host) {
  return std::make_shared<DevtoolsWebViewFacility>(std::move(launcher), std::move(host));
}

}  // namespace desktop_client::platform::devtools
