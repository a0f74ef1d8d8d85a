#pragma once

// One DevTools-protocol connection over a pipe: messages are JSON texts, each ended by a NUL
// byte. Commands carry an id and get exactly one answer with that id; everything else the
// browser sends is an event. Events are delivered on the connection's reader thread, in
// order; an event handler must not wait for a command's answer (that answer would come
// through the very thread it blocks), so it uses send() with a callback instead.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "desktop_client/platform/devtools/browser.hpp"
#include "desktop_client/util/json.hpp"

namespace desktop_client::platform::devtools {

// A command the browser answered with an error, or that got no answer.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Splits the byte stream into messages. A message larger than max_message is dropped whole
// (its bytes up to the next NUL are skipped) and counted in oversized().
class MessageSplitter {
 public:
  explicit MessageSplitter(std::size_t max_message) : max_message_(max_message) {}
  // Feeds bytes; calls deliver for each complete message.
  void feed(const char* data, std::size_t size, const std::function<void(std::string&&)>& deliver);
  std::size_t oversized() const { return oversized_; }

 private:
  std::size_t max_message_;
  std::string partial_;
  bool skipping_ = false;
  std::size_t oversized_ = 0;
};

class Connection {
 public:
  // Answer of a command: the result object, or the error's text.
  using Reply = std::function<void(bool ok, const Json& result_or_error)>;
  using EventHandler =
      std::function<void(const std::string& method, const Json& params, const std::string& session)>;

  // Nothing is read until start().
  explicit Connection(MessagePipe& pipe);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Set before start(). on_closed runs once, on the reader thread, when the pipe ends.
  void start(EventHandler on_event, std::function<void()> on_closed);

  // Sends a command; reply (optional) runs on the reader thread. False when the pipe is gone
  // (reply then never runs).
  bool send(const std::string& method, Json params, const std::string& session = {},
            Reply reply = {});

  // Sends a command and waits for its result; throws ProtocolError on an error answer, on
  // time-out and when the pipe closes first. Never call it on the reader thread.
  Json call(const std::string& method, Json params, const std::string& session = {},
            double timeout_seconds = 30);

  // Stops reading and fails every command still waiting. Idempotent.
  void close();
  bool closed() const { return closed_.load(); }

 private:
  void read_loop();
  void dispatch(std::string&& text);
  void fail_pending();

  MessagePipe& pipe_;
  EventHandler on_event_;
  std::function<void()> on_closed_;
  std::thread reader_;
  std::atomic<bool> closed_{false};
  std::mutex write_mutex_;
  std::mutex pending_mutex_;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, Reply> pending_;
};

}  // namespace desktop_client::platform::devtools
