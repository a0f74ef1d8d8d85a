#pragma once

// Helpers for tests that drive the real WebKitGTK window: a small HTTP server for pages, a
// GUI session (loop on the main thread, test steps on a driver thread) and bounded waits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/platform/linux/webkit_webview.hpp"

namespace webkit_harness {

using desktop_client::Json;
using desktop_client::platform::GuiOptions;
using desktop_client::platform::WebViewFacility;
using desktop_client::platform::WindowOptions;
using desktop_client::platform::linux_impl::WebkitWindow;

// Polls pred every 20 ms; true as soon as it holds, false after timeout_seconds.
inline bool wait_until(const std::function<bool()>& pred, double timeout_seconds = 10) {
  const auto limit = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(timeout_seconds));
  while (std::chrono::steady_clock::now() < limit) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Serves fixed pages over HTTP/1.0 on 127.0.0.1 and a port of its own.
class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~PageServer() {
    stop_.store(true);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // extra_headers: further header lines, each ending in "\r\n".
  void page(const std::string& path, const std::string& html, const std::string& extra_headers = "") {
    std::lock_guard lock(mutex_);
    pages_[path] = html;
    extra_headers_[path] = extra_headers;
  }
  // Answers path with a redirect (302) to location.
  void redirect(const std::string& path, const std::string& location) {
    std::lock_guard lock(mutex_);
    redirects_[path] = location;
  }
  // Moments at which path (the query left out) was requested, oldest first.
  std::vector<std::chrono::steady_clock::time_point> hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? std::vector<std::chrono::steady_clock::time_point>{} : it->second;
  }
  // Every path requested since the last clear_hits (the query left out).
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [path, moments] : hits_) out.push_back(path);
    return out;
  }
  void clear_hits() {
    std::lock_guard lock(mutex_);
    hits_.clear();
  }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

 private:
  void accept_loop() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      connections_.emplace_back([this, client] { serve(client); });
    }
  }
  void serve(int client) {
    std::string request;
    char buffer[4096];
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (request.find("\r\n\r\n") == std::string::npos && !stop_.load() &&
           std::chrono::steady_clock::now() < limit) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    std::string path;
    const auto first_space = request.find(' ');
    if (first_space != std::string::npos) {
      const auto second = request.find(' ', first_space + 1);
      path = request.substr(first_space + 1, second - first_space - 1);
    }
    path = path.substr(0, path.find('?'));
    std::string body, extra, redirect;
    bool found = false;
    {
      std::lock_guard lock(mutex_);
      hits_[path].push_back(std::chrono::steady_clock::now());
      auto it = pages_.find(path);
      auto moved = redirects_.find(path);
      if (moved != redirects_.end()) {
        redirect = moved->second;
      } else if (it != pages_.end()) {
        body = it->second;
        extra = extra_headers_[path];
        found = true;
      }
    }
    if (!redirect.empty()) extra = "Location: " + redirect + "\r\n";
    const std::string status = !redirect.empty() ? "HTTP/1.0 302 Found"
                               : found           ? "HTTP/1.0 200 OK"
                                                 : "HTTP/1.0 404 Not Found";
    const std::string head = status +
                             "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) +
                             "\r\nCache-Control: no-store\r\nConnection: close\r\n" + extra + "\r\n";
    const std::string reply = head + body;
    size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(client);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, joined after it
  mutable std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  std::map<std::string, std::string> extra_headers_;
  std::map<std::string, std::string> redirects_;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> hits_;
};

// Runs the GUI loop on the calling (main) thread while drive() runs on a second thread, once
// the window is on screen (open_seconds at most). When drive returns or throws, the window is
// destroyed, which ends the loop. A guard thread destroys the window after limit_seconds in any
// case, so a stuck step cannot hang the test. Works with either engine's window.
template <class Window>
void run_session(WebViewFacility& facility, const std::shared_ptr<Window>& window,
                 const GuiOptions& options, const std::function<void()>& drive,
                 double limit_seconds = 60, double open_seconds = 20) {
  std::atomic<bool> finished{false};
  std::thread driver([&] {
    try {
      if (!wait_until([&] { return window->is_open(); }, open_seconds)) {
        ADD_FAILURE() << "the window never came on screen";
      } else {
        drive();
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "session step failed: " << e.what();
    }
    finished.store(true);
    window->destroy();
  });
  std::thread guard([&] {
    if (!wait_until([&] { return finished.load(); }, limit_seconds)) {
      ADD_FAILURE() << "session ran past its limit";
      window->destroy();
    }
  });
  try {
    facility.start(options);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "start failed: " << e.what();
    finished.store(true);
  }
  driver.join();
  guard.join();
}

// Waits for the page's document to have loaded.
inline void wait_loaded(WebkitWindow& window, const std::string& uri_prefix = "",
                        double timeout_seconds = 15) {
  const bool ok = wait_until(
      [&] {
        try {
          // Until the first commit, the view holds an empty document of its own.
          const std::string uri = window.committed_uri();
          if (uri.empty() || uri.rfind(uri_prefix, 0) != 0) return false;
          return window.run_script("return document.readyState") == "complete";
        } catch (const std::exception&) {
          return false;
        }
      },
      timeout_seconds);
  if (!ok) throw std::runtime_error("page did not load: " + uri_prefix);
}

}  // namespace webkit_harness
