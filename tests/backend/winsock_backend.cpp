// The reference back end of the Windows build, on plain Winsock: the HTTP library the other
// build uses is not available for the cross compiler here. It serves what an in-process start
// and the page need (/health, /health/final, /chat, the self-test report, /api/requests) and
// answers 404 to the upload and download routes.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "reference_backend.hpp"

namespace reference_backend {

namespace {

// A client that sends this many bytes without the blank line ending the head has its connection
// closed without an answer.
constexpr std::size_t MAX_HEAD = 64 * 1024;
// Reading of a body stops once it reaches this size, whatever Content-Length promised.
constexpr std::size_t MAX_BODY = 1024 * 1024;

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// "/+name" as in the other build: a base address ending in "/" still reaches the route.
bool route_is(const std::string& path, const std::string& name) {
  std::size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  return i > 0 && path.compare(i, std::string::npos, name) == 0;
}

// Only the statuses this file sends by name get their usual phrase; any other, such as a
// configured health status of 503, goes out as "Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

// What the accept loop and the connection threads share; the mutex covers the request log, the
// last report and the count of live connections that the destructor waits on.
struct Server::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}
  Options options;
  SOCKET listener = INVALID_SOCKET;
  int bound_port = 0;
  // Set by stop() from any thread and polled by the accept loop between select timeouts.
  std::atomic<bool> stopping{false};
  // True while listen() runs its loop; start() waits for it.
  std::atomic<bool> running{false};
  // Whether this object's WSAStartup succeeded, so the destructor pairs it with a single
  // WSACleanup.
  bool winsock = false;
  mutable std::mutex mutex;
  // Signalled as each connection thread finishes; the destructor waits on it for connections to
  // reach zero.
  std::condition_variable idle;
  int connections = 0;
  std::vector<std::string> requests;
  std::optional<std::string> report;

  // Writes one whole HTTP/1.1 response with Content-Length and Connection: close, so each
  // connection carries one request; extra must be complete header lines ending in CRLF. The loop
  // covers partial sends and stops at a socket error.
  void answer(SOCKET s, int status, const std::string& type, const std::string& body,
              const std::string& extra = "") {
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                             "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n" + extra + "Connection: close\r\n\r\n";
    const std::string all = head + body;
    std::size_t sent = 0;
    while (sent < all.size()) {
      const int n = ::send(s, all.data() + sent, static_cast<int>(all.size() - sent), 0);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads the head up to the blank line, parses the request line, reads a body by Content-Length,
  // logs the request and answers by method and path. A cut-off or malformed request gets no answer
  // and is not logged.
  void serve(SOCKET s) {
    std::string data;
    char buffer[8192];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos && data.size() < MAX_HEAD) {
      const int n = ::recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    // The head limit was reached without the blank line.
    if (head_end == std::string::npos) return;
    const std::string line = data.substr(0, data.find("\r\n"));
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    const std::string method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Routing uses the path without its query, while the log keeps the full target.
    const std::string path = target.substr(0, target.find('?'));
    std::size_t length = 0;
    std::string head = data.substr(0, head_end);
    // Lowercasing a copy makes the header search case-insensitive; the search starts with CRLF so
    // it only matches at the start of a header line, and 17 is the length of
    // "\r\ncontent-length:".
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t cl = head.find("\r\ncontent-length:");
    if (cl != std::string::npos) length = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
    // Bytes read past the head already belong to the body.
    std::string body = data.substr(head_end + 4);
    while (body.size() < length && body.size() < MAX_BODY) {
      const int n = ::recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      body.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex);
      requests.push_back(method + " " + target);
    }
    if (method == "GET" && route_is(path, "health")) {
      if (options.health_redirect) {
        // An empty 302 whose Location carries the single-slash path.
        answer(s, 302, "text/plain", "", "Location: /health/final\r\n");
      } else {
        answer(s, options.health_status, "application/json", "{\"status\":\"ok\"}");
      }
    } else if (method == "GET" && route_is(path, "health/final")) {
      answer(s, options.health_status, "application/json", "{\"status\":\"ok\"}");
    } else if (method == "GET" && route_is(path, "chat")) {
      answer(s, 200, "text/html; charset=utf-8",
             options.chat_page ? *options.chat_page
                               : "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Kestrune</title></head>"
                                 "<body><h1>Kestrune reference back end</h1></body></html>");
    } else if (method == "POST" && path == "/api/selftest-report") {
      {
        std::lock_guard lock(mutex);
        // Stored as read, without parsing; a later GET hands it back unchanged.
        report = body;
      }
      answer(s, 200, "application/json", "{}");
    } else if (method == "GET" && path == "/api/selftest-report") {
      std::optional<std::string> last;
      {
        std::lock_guard lock(mutex);
        last = report;
      }
      if (last) {
        answer(s, 200, "application/json", *last);
      } else {
        answer(s, 404, "application/json", "{\"detail\":\"no report\"}");
      }
    } else if (method == "GET" && path == "/api/requests") {
      // Built by hand with json_string: two logged requests give ["GET /health","GET /chat"].
      std::string list = "[";
      {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < requests.size(); ++i) list += (i ? "," : "") + json_string(requests[i]);
      }
      answer(s, 200, "application/json", list + "]");
    } else {
      // Everything else, the upload and download routes included, answers 404.
      answer(s, 404, "application/json", "{\"detail\":\"Not Found\"}");
    }
  }
};

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Stops and joins the accept loop, then waits up to five seconds for the detached connection
// threads, which still use Impl, before releasing Winsock.
Server::~Server() {
  stop();
  if (thread_.joinable()) thread_.join();
  std::unique_lock lock(impl_->mutex);
  impl_->idle.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->connections == 0; });
  lock.unlock();
  if (impl_->winsock) ::WSACleanup();
}

// Starts Winsock once per object, resolves host and port to the first address getaddrinfo returns,
// then binds and listens there; on failure the socket is closed and the message carries the
// Winsock error code.
bool Server::bind(std::string* error) {
  auto& o = impl_->options;
  auto fail = [&](const std::string& why) {
    if (error) *error = "cannot listen on " + o.host + ":" + std::to_string(o.port) + ": " + why;
    return false;
  };
  WSADATA wsa;
  if (!impl_->winsock) {
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return fail("no sockets");
    impl_->winsock = true;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(o.host.c_str(), std::to_string(o.port).c_str(), &hints, &found) != 0 || !found) {
    return fail("unknown host");
  }
  SOCKET s = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  // Exclusive use keeps another socket from binding the same address and port while this one
  // listens.
  BOOL exclusive = TRUE;
  if (s != INVALID_SOCKET) {
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  }
  const bool ok = s != INVALID_SOCKET && ::bind(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0 &&
                  ::listen(s, SOMAXCONN) == 0;
  ::freeaddrinfo(found);
  if (!ok) {
    const int code = ::WSAGetLastError();
    if (s != INVALID_SOCKET) ::closesocket(s);
    return fail("error " + std::to_string(code));
  }
  // With port 0 the system picks the port, so the real number is read back from the socket; the
  // address family decides which structure holds it.
  sockaddr_storage address{};
  int size = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  impl_->bound_port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                          : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  impl_->listener = s;
  return true;
}

// Accept loop: select waits at most 100 ms per round so a stop is seen promptly, and each accepted
// client is served on a detached thread; the listener closes when the loop ends.
bool Server::listen() {
  Impl& impl = *impl_;
  if (impl.listener == INVALID_SOCKET) return false;
  impl.running = true;
  while (!impl.stopping) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(impl.listener, &ready);
    timeval wait{0, 100 * 1000};  // a stop is noticed within this
    // Winsock ignores select's first argument; a timeout or an error just goes round again and
    // rechecks stopping.
    if (::select(0, &ready, nullptr, nullptr, &wait) <= 0) continue;
    SOCKET client = ::accept(impl.listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    {
      // Counted before the thread starts, so the destructor cannot see zero while a connection is
      // being handed off.
      std::lock_guard lock(impl.mutex);
      ++impl.connections;
    }
    // Shutting down the sending side before closing lets the client read the whole answer before
    // the connection ends.
    std::thread([&impl, client] {
      impl.serve(client);
      ::shutdown(client, SD_SEND);
      ::closesocket(client);
      // The decrement and the notify happen under the lock, so a destructor waiting on idle cannot
      // miss the last wake-up.
      std::lock_guard lock(impl.mutex);
      --impl.connections;
      impl.idle.notify_all();
    }).detach();
  }
  ::closesocket(impl.listener);
  impl.listener = INVALID_SOCKET;
  impl.running = false;
  return true;
}

void Server::start() {
  std::string error;
  if (!bind(&error)) throw std::runtime_error(error);
  thread_ = std::thread([this] { listen(); });
  // running is set only inside listen(), so the wait of at most about five seconds ends as soon as
  // the loop begins.
  for (int i = 0; i < 500 && !impl_->running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Only sets the flag; listen() notices within one select timeout and then closes the listener.
void Server::stop() { impl_->stopping = true; }

int Server::port() const { return impl_->bound_port; }
const std::string& Server::host() const { return impl_->options.host; }
std::string Server::base_url() const { return "http://" + host() + ":" + std::to_string(port()); }

std::vector<std::string> Server::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::optional<std::string> Server::selftest_report() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->report;
}

}  // namespace reference_backend
