/*
 * Frames NUL-ended JSON messages over a MessagePipe and matches answers to commands. send()
 * registers a Reply under a fresh id before writing. The reader thread started by start() splits
 * the incoming bytes with MessageSplitter and hands each message to dispatch(), which either takes
 * the pending Reply for its id or forwards an event. Both close() and the end of the pipe fail
 * every Reply still pending, and a Reply leaves the map as it runs, so each one runs at most once.
 */
#include "desktop_client/platform/devtools/protocol.hpp"

#include <chrono>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace desktop_client::platform::devtools {

void MessageSplitter::feed(const char* data, std::size_t size,
                           const std::function<void(std::string&&)>& deliver) {
  std::size_t start = 0;
  while (start < size) {
    const char* end = static_cast<const char*>(std::memchr(data + start, '\0', size - start));
    // stop is the index of the next NUL, or the chunk's end; feeding "ab\0c" delivers "ab" and
    // keeps "c" in partial_ for the next feed.
    const std::size_t stop = end != nullptr ? static_cast<std::size_t>(end - data) : size;
    if (!skipping_) {
      // Measures the part already held plus the new bytes, so a message spread over many reads is
      // judged whole; over the limit, the memory is freed and the bytes up to the next NUL are
      // ignored.
      if (partial_.size() + (stop - start) > max_message_) {
        partial_.clear();
        partial_.shrink_to_fit();
        skipping_ = true;
        ++oversized_;
      } else {
        partial_.append(data + start, stop - start);
      }
    }
    if (end == nullptr) break;
    if (!skipping_) deliver(std::move(partial_));
    // Every NUL starts a fresh message, which also ends the skipping of an oversized one.
    partial_.clear();
    skipping_ = false;
    start = stop + 1;
  }
}

Connection::Connection(MessagePipe& pipe) : pipe_(pipe) {}

Connection::~Connection() { close(); }

void Connection::start(EventHandler on_event, std::function<void()> on_closed) {
  on_event_ = std::move(on_event);
  on_closed_ = std::move(on_closed);
  reader_ = std::thread([this] { read_loop(); });
}

bool Connection::send(const std::string& method, Json params, const std::string& session,
                      Reply reply) {
  if (closed_.load()) return false;
  std::int64_t id = 0;
  {
    std::lock_guard lock(pending_mutex_);
    id = next_id_++;
    // Registered before the write, so an answer that arrives at once on the reader thread finds
    // its reply.
    if (reply) pending_[id] = std::move(reply);
  }
  Json message = Json::object();
  message["id"] = id;
  message["method"] = method;
  message["params"] = params.is_null() ? Json::object() : std::move(params);
  if (!session.empty()) message["sessionId"] = session;
  // Compact text with invalid UTF-8 replaced instead of throwing; JSON escaping keeps NUL out of
  // the text, so the appended NUL is its only terminator.
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.push_back('\0');
  bool sent = false;
  {
    // Keeps messages from concurrent senders from interleaving on the pipe.
    std::lock_guard lock(write_mutex_);
    sent = !closed_.load() && pipe_.send(text.data(), text.size());
  }
  if (!sent) {
    std::lock_guard lock(pending_mutex_);
    pending_.erase(id);
  }
  return sent;
}

Json Connection::call(const std::string& method, Json params, const std::string& session,
                      double timeout_seconds) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    Json value;
  };
  // Shared with the callback, so an answer that comes after a time-out still writes to live
  // memory.
  auto wait = std::make_shared<Wait>();
  const bool sent = send(method, std::move(params), session, [wait](bool ok, const Json& value) {
    {
      std::lock_guard lock(wait->mutex);
      wait->done = true;
      wait->ok = ok;
      wait->value = value;
    }
    wait->cv.notify_all();
  });
  if (!sent) throw ProtocolError(method + ": the browser's pipe is closed");
  std::unique_lock lock(wait->mutex);
  if (!wait->cv.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                         [&] { return wait->done; })) {
    throw ProtocolError(method + ": no answer from the browser in time");
  }
  // A pipe that closed first also ends up here, through fail_pending's error reply.
  if (!wait->ok) {
    const std::string text = wait->value.is_string() ? wait->value.get<std::string>() : wait->value.dump();
    throw ProtocolError(method + ": " + text);
  }
  return wait->value;
}

void Connection::close() {
  closed_.store(true);
  pipe_.close();
  // A thread cannot join itself, so a close() made on the reader thread skips the join.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  // Covers the case where the reader was not joined; after a join, the map is already empty.
  fail_pending();
}

void Connection::read_loop() {
  // Larger messages are events nobody needs whole (a page's huge console text); commands we
  // send never get answers that big, and the page script refuses bridge calls long before.
  MessageSplitter splitter(64u << 20);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const std::size_t got = pipe_.receive(buffer.data(), buffer.size());
    // Zero bytes received is taken as the end of the pipe.
    if (got == 0) break;
    splitter.feed(buffer.data(), got, [this](std::string&& text) {
      // A failing handler loses that one message, never the connection.
      try {
        dispatch(std::move(text));
      } catch (const std::exception&) {
      }
    });
  }
  // Marked closed before the replies are failed, so new send() calls refuse; on_closed runs last
  // and sees that state.
  closed_.store(true);
  fail_pending();
  if (on_closed_) on_closed_();
}

void Connection::dispatch(std::string&& text) {
  // Parsing without exceptions yields a discarded value on bad text, and that value is not an
  // object.
  Json message = Json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  const auto id = message.find("id");
  if (id != message.end() && id->is_number_integer()) {
    Reply reply;
    {
      std::lock_guard lock(pending_mutex_);
      auto it = pending_.find(id->get<std::int64_t>());
      // An answer whose command registered no reply, or whose reply already failed, is dropped
      // here.
      if (it == pending_.end()) return;
      reply = std::move(it->second);
      pending_.erase(it);
    }
    const auto error = message.find("error");
    if (error != message.end()) {
      std::string why = "error";
      if (error->is_object() && error->contains("message") && (*error)["message"].is_string()) {
        why = (*error)["message"].get<std::string>();
      }
      reply(false, Json(why));
    } else {
      const auto result = message.find("result");
      // An answer without a result gives the reply an empty object.
      reply(true, result != message.end() ? *result : Json::object());
    }
    return;
  }
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string() || !on_event_) return;
  const auto params = message.find("params");
  const auto session = message.find("sessionId");
  on_event_(method->get<std::string>(), params != message.end() ? *params : Json::object(),
            session != message.end() && session->is_string() ? session->get<std::string>()
                                                             : std::string());
}

void Connection::fail_pending() {
  // The replies run outside the lock, so one that calls send() cannot deadlock on pending_mutex_.
  std::map<std::int64_t, Reply> left;
  {
    std::lock_guard lock(pending_mutex_);
    left.swap(pending_);
  }
  for (auto& [id, reply] : left) reply(false, Json("the browser's pipe closed"));
}

}  // namespace desktop_client::platform::devtools
