#pragma once

// A small HTTP peer of the tests' own on 127.0.0.1: it records the head of every request it
// receives (so a test can tell what went through it, as a proxy would see it) and answers
// each one with what the test's answer function sends. It serves one connection at a time;
// the answer may stream as much as it likes, generated on the fly, and learns from send()
// when the client has gone. Everything stops with the object.

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class LoopbackPeer {
 public:
  struct Request {
    std::string method;
    std::string target;  // as sent: a path, or a whole address when sent to a proxy
    std::string host;    // the Host header
  };
  // Returns false once the client is gone (or the peer stops); the answer should end then.
  using Send = std::function<bool(std::string_view bytes)>;
  using Answer = std::function<void(const Request&, const Send&)>;

  explicit LoopbackPeer(Answer answer) : answer_(std::move(answer)) {
#ifdef _WIN32
    static const bool ready = [] {
      WSADATA data;
      return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!ready) throw std::runtime_error("cannot start Winsock");
#endif
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Length len = sizeof addr;
    if (!valid(listener_) || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close_socket(listener_);
      throw std::runtime_error("cannot open the loopback peer");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackPeer() {
    stopping_ = true;
    thread_.join();
    close_socket(listener_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Bytes the answers handed to the connection (including their heads).
  std::uint64_t bytes_sent() const { return sent_; }

  // An answer of status 200 whose body is `size` bytes announced with Content-Length (or sent
  // chunked when `chunked`), made up as it goes; it stops early when the client goes away, and
  // after `most` bytes of body at the latest (the connection then just ends).
  static Answer endless_body(std::uint64_t size, bool chunked, std::uint64_t most) {
    return [size, chunked, most](const Request&, const Send& send) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(size) + "\r\n\r\n";
      if (!send(head)) return;
      const std::string block(64 * 1024, ' ');
      const std::string chunk_head = "10000\r\n";  // 64 KiB
      std::uint64_t left = size;
      for (std::uint64_t sent = 0; left > 0 && sent < most; sent += block.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        if (chunked && n == block.size() && !send(chunk_head)) return;
        if (chunked && n != block.size()) {
          char hex[32];
          std::snprintf(hex, sizeof hex, "%zx\r\n", n);
          if (!send(hex)) return;
        }
        if (!send(std::string_view(block).substr(0, n))) return;
        if (chunked && !send("\r\n")) return;
        left -= n;
      }
      if (chunked && left == 0) send("0\r\n\r\n");
    };
  }

  // A short answer with the given status and body.
  static Answer fixed(int status, std::string body) {
    return [status, body](const Request&, const Send& send) {
      send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body);
    };
  }

 private:
#ifdef _WIN32
  using Socket = SOCKET;
  using Length = int;
  static bool valid(Socket s) { return s != INVALID_SOCKET; }
  static void close_socket(Socket s) {
    if (valid(s)) ::closesocket(s);
  }
#else
  using Socket = int;
  using Length = socklen_t;
  static bool valid(Socket s) { return s >= 0; }
  static void close_socket(Socket s) {
    if (valid(s)) ::close(s);
  }
#endif

  // Waits up to 100 ms for the socket to become readable.
  static bool readable(Socket s) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{0, 100000};
    return ::select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &tv) > 0;
  }

  void serve() {
    while (!stopping_) {
      if (!readable(listener_)) continue;
      const Socket client = ::accept(listener_, nullptr, nullptr);
      if (!valid(client)) continue;
      handle(client);
      close_socket(client);
    }
  }

  // Reads the head and a body announced by Content-Length, then answers.
  void handle(Socket client) {
    std::string data;
    char buffer[16384];
    std::size_t head_end = std::string::npos;
    std::size_t body_length = 0;
    for (int idle = 0; !stopping_ && idle < 100;) {
      if (head_end != std::string::npos && data.size() >= head_end + 4 + body_length) break;
      if (!readable(client)) {
        ++idle;
        continue;
      }
      const auto n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        body_length = header_number(data.substr(0, head_end), "content-length");
      }
    }
    if (head_end == std::string::npos) return;
    const Request request = parse(data.substr(0, head_end));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    answer_(request, [&](std::string_view bytes) {
      while (!bytes.empty()) {
        if (stopping_) return false;
        const auto n = ::send(client, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)),
#ifdef MSG_NOSIGNAL
                              MSG_NOSIGNAL
#else
                              0
#endif
        );
        if (n <= 0) return false;
        sent_ += static_cast<std::uint64_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    });
  }

  static std::string lower(std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  }

  static std::string header_value(const std::string& head, const std::string& name) {
    const std::string low = lower(head);
    const std::size_t at = low.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    std::size_t start = at + 3 + name.size();
    const std::size_t end = head.find("\r\n", start);
    while (start < head.size() && head[start] == ' ') ++start;
    return head.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }

  static std::size_t header_number(const std::string& head, const std::string& name) {
    const std::string value = header_value(head, name);
    return value.empty() ? 0 : static_cast<std::size_t>(std::stoull(value));
  }

  static Request parse(const std::string& head) {
    Request r;
    const std::size_t first = head.find(' ');
    const std::size_t second = head.find(' ', first + 1);
    r.method = head.substr(0, first);
    r.target = head.substr(first + 1, second - first - 1);
    r.host = header_value(head, "host");
    return r;
  }

  Answer answer_;
  Socket listener_{};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> sent_{0};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace testsupport
