/*
 * Binds a TCP socket to port 0 on the loopback address, so the kernel picks a free port, and
 * listens with a backlog of 16 without ever calling accept. Connections then sit queued, unread,
 * until the destructor closes the socket. The only public accessor is port(), which tells a client
 * where to connect.
 */
#pragma once

// A TCP listener on 127.0.0.1 that completes connections (the kernel's backlog does) but
// never reads or answers: the peer that makes time-outs show.

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>

namespace testsupport {

class SilentListener {
 public:
  SilentListener() {
#ifdef _WIN32
    // Winsock is started once per process, on first construction; a failed start makes every later
    // construction throw as well.
    static const bool ready = [] {
      WSADATA data;
      return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!ready) throw std::runtime_error("cannot start Winsock");
    using socklen_t = int;
#endif
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address was zeroed, so its port is 0 and bind chooses one; getsockname reads back the
    // port actually given.
    socklen_t len = sizeof addr;
    if (!valid() || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot open a silent listener");
    }
    port_ = ntohs(addr.sin_port);
  }
#ifdef _WIN32
  ~SilentListener() { ::closesocket(fd_); }
#else
  ~SilentListener() { ::close(fd_); }
#endif
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
#ifdef _WIN32
  bool valid() const { return fd_ != INVALID_SOCKET; }
  SOCKET fd_ = INVALID_SOCKET;
#else
  bool valid() const { return fd_ >= 0; }
  int fd_ = -1;
#endif
  int port_ = 0;
};

}  // namespace testsupport
