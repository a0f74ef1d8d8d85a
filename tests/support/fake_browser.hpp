#pragma once

// An in-memory browser that speaks enough of the DevTools protocol for the web-view facility:
// one page target, one frame, the two script worlds, and a record of every command it got.
// Tests send it page events (bridge calls) and read the answers the facility evaluated.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/platform/devtools/browser.hpp"
#include "desktop_client/platform/devtools/protocol.hpp"
#include "desktop_client/util/json.hpp"

namespace fakebrowser {

using desktop_client::Json;
namespace dt = desktop_client::platform::devtools;

// One direction of bytes with blocking reads.
class ByteQueue {
 public:
  void push(const std::string& bytes) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      data_.insert(data_.end(), bytes.begin(), bytes.end());
    }
    cv_.notify_all();
  }
  std::size_t pop(char* out, std::size_t size) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !data_.empty(); });
    if (data_.empty()) return 0;
    const std::size_t n = std::min(size, data_.size());
    std::copy(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n), out);
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<char> data_;
  bool closed_ = false;
};

class FakeBrowser : public dt::BrowserLauncher, public std::enable_shared_from_this<FakeBrowser> {
 public:
  static constexpr const char* kFrame = "F1";
  static constexpr long long kPageContext = 11;
  static constexpr long long kWorldContext = 12;
  static constexpr const char* kChildFrame = "F2";
  static constexpr long long kChildWorldContext = 21;

  // Milliseconds the answer to Runtime.addBinding is held back (the facility must wait).
  int binding_delay_ms = 0;
  bool fail_launch = false;
  // Ends right after answering the first command, as a browser handing over to another does.
  bool exit_at_once = false;
  // What the browser said on its standard error.
  std::string last_words;
  // The window's page (from --app) committed before the facility attached, without the
  // bridge, instead of waiting for it.
  bool shown_before_attach = false;

  ~FakeBrowser() override {
    to_browser_.close();
    to_us_.close();
    if (worker_.joinable()) worker_.join();
  }

  std::unique_ptr<dt::BrowserProcess> launch(const std::vector<std::string>& switches) override {
    if (fail_launch) throw dt::BrowserUnavailable("no browser here");
    {
      std::lock_guard lock(mutex_);
      switches_ = switches;
      ++launches_;
    }
    worker_ = std::thread([this] { serve(); });
    // The facility may drop its process (and close its pipe) after the test has dropped this
    // browser; held here, that never reaches a browser made later at the same address.
    return std::make_unique<Process>(*this, weak_from_this().lock());
  }

  // Every command's method, in the order received.
  std::vector<std::string> methods() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : commands_) out.push_back(c["method"].get<std::string>());
    return out;
  }
  std::vector<Json> commands(const std::string& method) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& c : commands_) {
      if (c["method"] == method) out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> switches() const {
    std::lock_guard lock(mutex_);
    return switches_;
  }
  bool exited() const { return to_us_.closed(); }
  int launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
  }

  // Page events, as the browser would send them on the page's session.
  void page_event(const std::string& method, Json params) {
    send({{"method", method}, {"params", std::move(params)}, {"sessionId", "S1"}});
  }
  // The page's relay calling the binding from a context.
  void bridge_call(long long context, long long id, const std::string& name, Json args) {
    page_event("Runtime.bindingCalled",
               {{"name", "__kestrune_send"},
                {"payload", Json{{"id", id}, {"name", name}, {"args", std::move(args)}}.dump()},
                {"executionContextId", context}});
  }
  // A new document in the top frame (loader), with its two worlds.
  void commit(const std::string& loader, const std::string& url) {
    {
      std::lock_guard lock(mutex_);
      current_loader_ = loader;
      current_url_ = url;
      current_has_bridge_ = scripts_ >= 2;
    }
    page_event("Runtime.executionContextsCleared", Json::object());
    page_event("Page.frameNavigated",
               {{"frame", {{"id", kFrame}, {"loaderId", loader}, {"url", url}}}});
    context(kPageContext + generation_ * 100, kFrame, true, "");
    context(kWorldContext + generation_ * 100, kFrame, false, "kestrune-bridge");
    ++generation_;
    ++commits_;
  }
  // Documents committed so far; a test's page events follow the one it waits for.
  int commits() const { return commits_.load(); }
  void context(long long id, const std::string& frame, bool is_default, const std::string& name) {
    page_event("Runtime.executionContextCreated",
               {{"context",
                 {{"id", id},
                  {"uniqueId", "u" + std::to_string(id)},
                  {"name", name},
                  {"auxData", {{"frameId", frame}, {"isDefault", is_default}}}}}});
  }
  // The page's renderer dies; the target stays.
  void crash_page() {
    send({{"method", "Target.targetCrashed"},
          {"params", {{"targetId", "T1"}, {"status", "killed"}, {"errorCode", 9}}}});
  }
  // The user closing the window: the target goes, then the browser.
  void close_window() {
    send({{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "T1"}}}});
    to_us_.close();
  }

  // Waits until a command of this method arrived count times; false after the limit.
  bool wait_for(const std::string& method, std::size_t count = 1, double seconds = 10) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      std::size_t n = 0;
      for (const auto& c : commands_) n += c["method"] == method ? 1 : 0;
      return n >= count;
    });
  }

  std::string inline_loader() const { return "L-inline"; }

  // When the facility wrote the first command of this method (nullopt: never).
  // (on that session only, when one is named).
  std::optional<std::chrono::steady_clock::time_point> written(const std::string& method,
                                                               const std::string& session = {}) const {
    std::lock_guard lock(mutex_);
    const std::string needle = "\"method\":\"" + method + "\"";
    const std::string on_session = "\"sessionId\":\"" + session + "\"";
    for (const auto& [when, text] : written_) {
      if (text.find(needle) != std::string::npos &&
          (session.empty() || text.find(on_session) != std::string::npos)) {
        return when;
      }
    }
    return std::nullopt;
  }
  std::chrono::steady_clock::time_point binding_answered() const {
    std::lock_guard lock(mutex_);
    return binding_answered_;
  }

 private:
  class Pipe : public dt::MessagePipe {
   public:
    explicit Pipe(FakeBrowser& b) : b_(b) {}
    bool send(const char* data, std::size_t size) override {
      if (b_.to_browser_.closed()) return false;
      {
        std::lock_guard lock(b_.mutex_);
        b_.written_.emplace_back(std::chrono::steady_clock::now(), std::string(data, size));
      }
      b_.to_browser_.push(std::string(data, size));
      return true;
    }
    std::size_t receive(char* data, std::size_t size) override {
      if (closed_) return 0;
      return b_.to_us_.pop(data, size);
    }
    void close() override {
      closed_ = true;
      b_.to_us_.close();
    }

   private:
    FakeBrowser& b_;
    std::atomic<bool> closed_{false};
  };
  class Process : public dt::BrowserProcess {
   public:
    Process(FakeBrowser& b, std::shared_ptr<FakeBrowser> keep)
        : keep_(std::move(keep)), b_(b), pipe_(b) {}
    dt::MessagePipe& pipe() override { return pipe_; }
    bool wait_exit(double) override { return true; }
    void kill() override { b_.to_us_.close(); }
    std::string last_errors() override { return b_.last_words; }

   private:
    std::shared_ptr<FakeBrowser> keep_;  // empty for a browser the test does not share
    FakeBrowser& b_;
    Pipe pipe_;
  };

  void send(const Json& message) {
    std::string text = message.dump();
    text.push_back('\0');
    to_us_.push(text);
  }
  void answer(const Json& command, Json result) {
    Json reply = {{"id", command["id"]}, {"result", std::move(result)}};
    if (command.contains("sessionId")) reply["sessionId"] = command["sessionId"];
    send(reply);
  }

  void serve() {
    dt::MessageSplitter splitter(1 << 24);
    char buffer[4096];
    for (;;) {
      const std::size_t n = to_browser_.pop(buffer, sizeof buffer);
      if (n == 0) return;
      splitter.feed(buffer, n, [this](std::string&& text) { handle(Json::parse(text)); });
    }
  }

  void handle(const Json& command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
    }
    cv_.notify_all();
    const std::string method = command["method"];
    if (exit_at_once) {
      answer(command, Json::object());
      to_us_.close();
    } else if (method == "Target.setDiscoverTargets") {
      answer(command, Json::object());
      send({{"method", "Target.targetCreated"},
            {"params", {{"targetInfo", {{"targetId", "T1"}, {"type", "page"}}}}}});
    } else if (method == "Target.attachToTarget") {
      answer(command, {{"sessionId", "S1"}});
    } else if (method == "Target.setAutoAttach") {
      answer(command, Json::object());
      // A worker and a page of the browser's own interface first: neither is the window, so
      // the facility lets them go.
      send({{"method", "Target.attachedToTarget"},
            {"params", {{"sessionId", "S-worker"},
                        {"targetInfo", {{"targetId", "T-worker"}, {"type", "service_worker"}}},
                        {"waitingForDebugger", true}}}});
      send({{"method", "Target.attachedToTarget"},
            {"params", {{"sessionId", "S-ui"},
                        {"targetInfo", {{"targetId", "T-ui"}, {"type", "page"},
                                        {"url", "chrome://omnibox-popup.top-chrome/"}}},
                        {"waitingForDebugger", true}}}});
      if (shown_before_attach && !app_url().empty()) commit("L-first", app_url());
      send({{"method", "Target.attachedToTarget"},
            {"params", {{"sessionId", "S1"},
                        {"targetInfo", {{"targetId", "T1"}, {"type", "page"}, {"url", app_url()}}},
                        {"waitingForDebugger", !shown_before_attach}}}});
    } else if (method == "Runtime.runIfWaitingForDebugger") {
      answer(command, Json::object());
      if (command.value("sessionId", "") == "S1" && !app_url().empty()) commit("L-first", app_url());
    } else if (method == "Page.getFrameTree") {
      std::lock_guard lock(mutex_);
      Json frame = {{"id", kFrame}, {"loaderId", current_loader_},
                    {"url", current_url_.empty() ? "about:blank" : current_url_}};
      answer(command, {{"frameTree", {{"frame", frame}}}});
    } else if (method == "Page.addScriptToEvaluateOnNewDocument") {
      {
        std::lock_guard lock(mutex_);
        ++scripts_;
      }
      answer(command, {{"identifier", "1"}});
    } else if (method == "Runtime.evaluate" && !command["params"].contains("uniqueContextId")) {
      // The facility asking whether the shown document has the bridge.
      bool fine = false;
      {
        std::lock_guard lock(mutex_);
        fine = current_url_.empty() || current_has_bridge_;
      }
      answer(command, {{"result", {{"type", "boolean"}, {"value", fine}}}});
    } else if (method == "Runtime.addBinding") {
      std::this_thread::sleep_for(std::chrono::milliseconds(binding_delay_ms));
      {
        std::lock_guard lock(mutex_);
        binding_answered_ = std::chrono::steady_clock::now();
      }
      answer(command, Json::object());
    } else if (method == "Browser.getWindowForTarget") {
      answer(command, {{"windowId", 7}});
    } else if (method == "Page.navigate") {
      const std::string url = command["params"]["url"];
      const std::string loader = url.rfind("data:", 0) == 0 ? inline_loader() : "L-" + url;
      answer(command, {{"frameId", kFrame}, {"loaderId", loader}});
      commit(loader, url);
    } else if (method.rfind("Fail.", 0) == 0) {
      send({{"id", command["id"]}, {"error", {{"code", -32000}, {"message", "no such thing"}}}});
    } else if (method.rfind("Hang.", 0) == 0) {
      // never answered
    } else if (method == "Browser.close") {
      answer(command, Json::object());
      to_us_.close();
    } else {
      answer(command, Json::object());
    }
  }

  ByteQueue to_browser_;
  ByteQueue to_us_;
  std::thread worker_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> commands_;
  std::vector<std::string> switches_;
  int launches_ = 0;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> written_;
  std::chrono::steady_clock::time_point binding_answered_{};
  // The address given with --app, unless it is the inline blank page.
  std::string app_url() const {
    std::lock_guard lock(mutex_);
    for (const auto& s : switches_) {
      if (s.rfind("--app=", 0) == 0 && s.rfind("--app=data:", 0) != 0) return s.substr(6);
    }
    return {};
  }

  int generation_ = 0;
  std::atomic<int> commits_{0};
  int scripts_ = 0;
  std::string current_loader_;
  std::string current_url_;
  bool current_has_bridge_ = false;
};

}  // namespace fakebrowser
