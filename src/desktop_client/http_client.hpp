#pragma once

// The one place that builds HTTP requests (libcurl on Linux, WinHTTP on Windows). A time-out
// given here applies to establishing the connection and to each wait on it, never to a whole
// transfer. Redirects are followed (at most 10), TLS verification stays on, content encodings
// are undone. The user's proxy settings apply (on Linux the http_proxy, https_proxy and
// no_proxy variables; on Windows the system's proxy configuration), except for loopback
// addresses (127.0.0.0/8, localhost, ::1), which are always reached directly: the local
// back end must never be sent through a proxy.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace desktop_client::http {

// A failure to build, send or answer a request; what() is the failure's text (curl's message,
// or "HTTP 404 Not Found" style for a failed error status).
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Response {
  long status = 0;           // final status, after redirects
  std::string body;          // whole body (only for non-streamed requests)
  std::string content_type;
};

// Seconds; nullopt = no time-out of our own.
using Timeout = std::optional<double>;

// Bodies read whole are read at most up to a bound: the answer is refused as soon as more
// arrives (BodyTooLarge), so a peer that sends gigabytes costs no more memory than the bound.
inline constexpr std::size_t ANSWER_BODY_BOUND = 64u * 1024 * 1024;

// An answer whose body went past the request's bound; the rest of it was never read.
class BodyTooLarge : public HttpError {
 public:
  explicit BodyTooLarge(std::size_t bound);
  std::size_t bound() const { return bound_; }

 private:
  std::size_t bound_;
};

// GET, body read whole up to max_body bytes. Throws HttpError on a transport failure (never
// for a status), BodyTooLarge past the bound.
Response get(const std::string& url, Timeout timeout, std::size_t max_body = ANSWER_BODY_BOUND);

// GET with the body handed to on_piece as it arrives (decoded, never held whole).
// on_headers runs once with the final status before the first piece; it may throw to stop
// the transfer (the exception propagates). Pieces are at most piece_size bytes; empty pieces
// are not handed on. Throws HttpError on a transport failure.
Response get_streamed(const std::string& url, Timeout timeout,
                      const std::function<void(long status)>& on_headers,
                      const std::function<void(std::string_view piece)>& on_piece,
                      std::size_t piece_size = 65536);

// One part of a multipart form: a file part read from an open file, or a text field.
struct FormPart {
  std::string name;
  std::string filename;           // file parts only; UTF-8, sent as is
  std::FILE* file = nullptr;      // file parts: open for reading, owned by the caller
  std::optional<std::string> text;  // text fields
};

// POST of a multipart form, files streamed from disk from their current position; body of
// the answer read whole up to max_body bytes. Throws HttpError on a transport failure or a
// failed file read, BodyTooLarge past the bound.
Response post_multipart(const std::string& url, const std::vector<FormPart>& parts,
                        Timeout timeout, std::size_t max_body = ANSWER_BODY_BOUND);

// True for a host that names this machine's loopback: localhost, 127.0.0.0/8, ::1 (with or
// without brackets).
bool is_loopback_host(std::string_view host);

// "HTTP 404 Not Found": the text for a request that failed on its status.
std::string status_text(long status);

// Opens a TCP connection to host:port and closes it at once, sending nothing. True when the
// connection was accepted within timeout_seconds; never throws.
bool tcp_connect(const std::string& host, long long port, double timeout_seconds);

}  // namespace desktop_client::http
