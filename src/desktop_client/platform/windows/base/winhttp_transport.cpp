// The HTTP transport on Windows: WinHTTP, with gzip and deflate undone here through zlib
// (the system's own decompression is not available everywhere, so only what we decode is
// offered), and the TCP probe through Winsock.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>
// clang-format on
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "desktop_client/http_client.hpp"
#include "desktop_client/platform/windows/base/wide.hpp"

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
// Older SDK headers lack this access type; defining it lets the code build there, and
// automatic_proxy_offered asks the running system whether it accepts it.
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif

namespace desktop_client::http {

namespace {

using platform::windows::narrow;
using platform::windows::widen;

// One closer serves session, connection and request handles alike, so each Handle releases its
// WinHTTP object when the Request holding it goes away.
struct HandleCloser {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Turns the WinHTTP codes a transfer most often meets into a readable phrase, falls back to a
// generic one, and always appends the number, e.g. "Operation timed out (WinHTTP error N)".
std::string error_text(DWORD code) {
  const char* text = nullptr;
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT: text = "Could not connect to server"; break;
    case ERROR_WINHTTP_TIMEOUT: text = "Operation timed out"; break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: text = "Could not resolve host"; break;
    case ERROR_WINHTTP_CONNECTION_ERROR: text = "Connection was reset"; break;
    case ERROR_WINHTTP_INVALID_URL: text = "Malformed address"; break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: text = "Unsupported protocol"; break;
    case ERROR_WINHTTP_REDIRECT_FAILED: text = "Redirect failed"; break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: text = "Invalid answer from the server"; break;
    case ERROR_WINHTTP_SECURE_FAILURE: text = "TLS certificate check failed"; break;
    case ERROR_WINHTTP_OPERATION_CANCELLED: text = "Operation cancelled"; break;
    default: break;
  }
  std::string out = text ? text : "HTTP request failed";
  return out + " (WinHTTP error " + std::to_string(code) + ")";
}

// The default argument reads the last error at the call, so fail must be called right after the
// failing WinHTTP call, before anything else can overwrite that error.
[[noreturn]] void fail(DWORD code = GetLastError()) { throw HttpError(error_text(code)); }

// The automatic type follows the user's settings and configuration scripts; the default type
// only the machine's WinHTTP setting, the one older systems have.
DWORD session_access(const std::string& host, bool automatic_offered) {
  // Loopback hosts never go through a proxy, so local services are reached directly.
  if (is_loopback_host(host)) return WINHTTP_ACCESS_TYPE_NO_PROXY;
  return automatic_offered ? WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
}

// ---- content decoding ------------------------------------------------------------------------

// Undoes gzip or deflate (zlib-wrapped or raw); anything else passes through unchanged.
class Decoder {
 public:
  // The Content-Encoding value is matched without regard to case; an empty or unknown value keeps
  // the identity mode, so the body passes through untouched.
  explicit Decoder(std::string encoding) {
    std::transform(encoding.begin(), encoding.end(), encoding.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (encoding == "gzip" || encoding == "x-gzip") mode_ = Mode::gzip;
    if (encoding == "deflate") mode_ = Mode::deflate;
  }
  ~Decoder() {
    // zlib state exists only after inflateInit2 succeeded, so a decoder that never saw compressed
    // bytes frees nothing.
    if (started_) inflateEnd(&stream_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Hands the decoded form of `in` to out(std::string_view) in pieces of at most 64 KiB, so a
  // small input that decodes to a great deal is never held whole.
  template <typename Out>
  void feed(const char* in, std::size_t size, Out&& out) {
    if (mode_ == Mode::identity) {
      out(std::string_view(in, size));
      return;
    }
    // Setup waits for the first bytes because the deflate variant is told apart by the stream's
    // own first two bytes.
    if (!started_) start(in, size);
    if (finished_) return;  // bytes after the end of the stream are ignored
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    stream_.avail_in = static_cast<uInt>(size);
    char buffer[65536];
    // The loop also runs again when inflate filled the whole buffer (avail_out 0), since more
    // output may be pending with no input left; e.g. input decoding to 200 KiB is handed out as
    // 64, 64, 64 and 8 KiB.
    while (stream_.avail_in > 0 || stream_.avail_out == 0) {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer);
      stream_.avail_out = sizeof buffer;
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      if (stream_.avail_out < sizeof buffer) out(std::string_view(buffer, sizeof buffer - stream_.avail_out));
      if (rc == Z_STREAM_END) {
        finished_ = true;
        return;
      }
      // Z_BUF_ERROR with all input consumed only means zlib needs more bytes; the next feed call
      // continues the same stream.
      if (rc == Z_BUF_ERROR && stream_.avail_in == 0) return;
      if (rc != Z_OK) throw HttpError("Error while decoding the answer's content");
    }
  }

  // Called after the last byte: a started stream that never reached Z_STREAM_END means the body
  // was cut inside the compressed data.
  void finish() const {
    if (started_ && !finished_) throw HttpError("The answer's compressed content ended early");
  }

 private:
  enum class Mode { identity, gzip, deflate };

  void start(const char* in, std::size_t size) {
    // 15 is zlib's largest window; adding 16 makes inflate expect a gzip header and trailer.
    int window = 15 + 16;  // gzip
    if (mode_ == Mode::deflate) {
      // "deflate" is meant as zlib-wrapped, but raw streams are common too.
      const bool wrapped = size >= 2 && (static_cast<unsigned char>(in[0]) & 0x0f) == 8 &&
                           ((static_cast<unsigned char>(in[0]) << 8) |
                            static_cast<unsigned char>(in[1])) % 31 == 0;
      // A zlib header carries method 8 in the low four bits of its first byte and makes the first
      // two bytes, read big-endian, a multiple of 31, e.g. 0x78 0x9C gives 30876 = 31 × 996; a
      // negative window tells inflate the stream is raw.
      window = wrapped ? 15 : -15;
    }
    // A failed init throws before started_ is set, so the destructor does not call inflateEnd on
    // it.
    if (inflateInit2(&stream_, window) != Z_OK) throw HttpError("cannot decode the answer");
    started_ = true;
  }

  Mode mode_ = Mode::identity;
  z_stream stream_{};
  bool started_ = false;
  bool finished_ = false;
};

// ---- one request ------------------------------------------------------------------------------

struct Target {
  bool secure = false;
  INTERNET_PORT port = 0;
  std::wstring host;
  std::wstring path;  // with the query
};

Target parse_url(const std::string& url) {
  const std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with no buffer makes WinHttpCrackUrl point each component into wide instead of
  // copying it; those pointers live only as long as wide, so the assigns below copy them out.
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    const DWORD code = GetLastError();
    // Only web addresses: the page hands us addresses, and other schemes have no business here.
    if (code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME) {
      throw HttpError("Protocol not supported: " + url.substr(0, url.find(':')));
    }
    fail(code);
  }
  // A scheme the cracker accepts but that is neither http nor https is refused the same way.
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    throw HttpError("Protocol not supported: " + url.substr(0, url.find(':')));
  }
  Target t;
  t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.port = parts.nPort;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  // Path and query arrive as separate components and are joined into the object name
  // WinHttpOpenRequest takes, e.g. "/a/b" and "?q=1" become "/a/b?q=1".
  if (parts.lpszUrlPath) t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A fragment stays with the page; it is never sent.
  if (const auto hash = t.path.find(L'#'); hash != std::wstring::npos) t.path.erase(hash);
  if (t.path.empty()) t.path = L"/";
  if (t.host.empty()) throw HttpError("No host in the address");
  return t;
}

// Windows before 8.1 refuses the automatic access type; asked once, then remembered.
bool automatic_proxy_offered() {
  // The function-local static is initialised once, even with several threads calling; the probe
  // session is closed at once, only its success matters.
  static const bool offered = [] {
    Handle probe(WinHttpOpen(L"Tallowin", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
    return probe != nullptr;
  }();
  return offered;
}

// No flags means a synchronous session: every WinHTTP call on its handles blocks until it
// completes or times out.
HINTERNET open_session(DWORD access) {
  return WinHttpOpen(L"Tallowin", access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
}

class Request {
 public:
  // Each request opens its own session, connection and request handle in that order; a failure at
  // any step throws, and the handles already made are closed by their members.
  Request(const std::string& url, const wchar_t* verb, Timeout timeout) {
    const Target target = parse_url(url);
    session_.reset(open_session(session_access(narrow(target.host), automatic_proxy_offered())));
    if (!session_) fail();
    // 0 waits without end; a time-out of ours applies to the connection and to each wait.
    int ms = 0;
    if (timeout) {
      // The clamp keeps the milliseconds within an int: 2.5 s gives 2500 ms, while 0 or a tiny
      // value becomes 1 ms, never the 0 that would mean no limit.
      const double t = std::clamp(*timeout, 0.001, static_cast<double>(INT_MAX) / 1000);
      ms = static_cast<int>(std::ceil(t * 1000));
    }
    // The four values are the resolve, connect, send and receive limits; they are set on the
    // session and again on the request handle.
    WinHttpSetTimeouts(session_.get(), ms, ms, ms, ms);
    connect_.reset(WinHttpConnect(session_.get(), target.host.c_str(), target.port, 0));
    if (!connect_) fail();
    request_.reset(WinHttpOpenRequest(connect_.get(), verb, target.path.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request_) fail();
    WinHttpSetTimeouts(request_.get(), ms, ms, ms, ms);
    // WinHTTP follows up to this many redirects itself, so receive reports the status of the last
    // answer.
    DWORD redirects = 10;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                     sizeof redirects);
    // Only encodings the Decoder undoes are asked for, so the body never arrives in a form it
    // cannot read.
    add_header(L"Accept-Encoding: gzip, deflate");
  }

  HINTERNET handle() const { return request_.get(); }

  void add_header(const std::wstring& header) {
    // A length of -1 means the header text is null-terminated; the flags add the header or replace
    // one of the same name.
    WinHttpAddRequestHeaders(request_.get(), header.c_str(), static_cast<DWORD>(-1L),
                             WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
  }

  // total_length goes out as the Content-Length before any body byte, so the bytes passed to write
  // afterwards must add up to exactly that.
  void send(DWORD total_length) {
    if (!WinHttpSendRequest(request_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, total_length, 0)) {
      fail();
    }
  }

  void write(const char* data, std::size_t size) {
    while (size > 0) {
      // Pieces of at most 1 MiB keep each size within a DWORD; a write that takes nothing throws
      // instead of looping forever.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
      DWORD written = 0;
      if (!WinHttpWriteData(request_.get(), data, chunk, &written)) fail();
      if (written == 0) throw HttpError("the connection stopped taking data");
      data += written;
      size -= written;
    }
  }

  // Waits for the answer's headers; returns the final status (after redirects).
  long receive() {
    if (!WinHttpReceiveResponse(request_.get(), nullptr)) fail();
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      fail();
    }
    return static_cast<long>(status);
  }

  std::string header(DWORD which) {
    DWORD size = 0;
    WinHttpQueryHeaders(request_.get(), which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    // The sizing call fails with ERROR_INSUFFICIENT_BUFFER and reports the bytes needed; an absent
    // header fails with another error and yields an empty string.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request_.get(), which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(),
                             &size, WINHTTP_NO_HEADER_INDEX)) {
      return {};
    }
    // Sizes are in bytes, hence the division; after the second call the size excludes the
    // terminating null.
    value.resize(size / sizeof(wchar_t));
    return narrow(value);
  }

  // The answer's Content-Length, when it has a usable one.
  std::optional<unsigned long long> announced_length() {
    const std::string text = header(WINHTTP_QUERY_CONTENT_LENGTH);
    unsigned long long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Anything but a plain decimal number, such as an empty, signed, padded or out-of-range value,
    // counts as no length.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
  }

  // Reads the body, decoded, handing it on in pieces of at most piece_size bytes.
  template <typename Sink>
  void read_body(std::size_t piece_size, Sink&& sink) {
    Decoder decoder(header(WINHTTP_QUERY_CONTENT_ENCODING));
    // WinHTTP (wine's at least) reports a connection closed before the announced length as a
    // normal end: count the bytes, or a cut download would pass for a whole one.
    const std::optional<unsigned long long> announced = announced_length();
    unsigned long long received = 0;
    // The raw buffer stays between 4 KiB and 1 MiB whatever piece size is asked, e.g. a piece size
    // of 1 still reads 4096 bytes at a time.
    std::vector<char> raw(std::clamp<std::size_t>(piece_size, 4096, 1u << 20));
    for (;;) {
      DWORD got = 0;
      if (!WinHttpReadData(request_.get(), raw.data(), static_cast<DWORD>(raw.size()), &got)) {
        fail();
      }
      if (got == 0) {
        // received counts bytes as they came off the wire, before decoding, which is what
        // Content-Length measures for a compressed body.
        if (announced && received < *announced) {
          throw HttpError("The transfer ended after " + std::to_string(received) + " of " +
                          std::to_string(*announced) + " bytes");
        }
        break;
      }
      received += got;
      decoder.feed(raw.data(), got, [&](std::string_view decoded) {
        // Decoded output is sliced to piece_size, e.g. a 64 KiB decoded block with piece size 1000
        // goes out as 65 pieces of 1000 bytes and one of 536.
        for (std::size_t off = 0; off < decoded.size(); off += piece_size) {
          sink(decoded.substr(off, piece_size));
        }
      });
    }
    decoder.finish();
  }

 private:
  Handle session_;
  Handle connect_;
  Handle request_;
};

// Reads the answer into body, ending the transfer (the rest unread) once it passes max_body.
void read_whole_body(Request& req, std::size_t max_body, std::string& body) {
  req.read_body(65536, [&](std::string_view piece) {
    // body never grows past max_body, so the subtraction cannot wrap; the throw leaves read_body
    // and the Request's handles close with the rest unread.
    if (piece.size() > max_body - body.size()) throw BodyTooLarge(max_body);
    body.append(piece);
  });
}

// ---- multipart ---------------------------------------------------------------------------------

// Quotes and line breaks in a name would end the header field; they go out percent-encoded.
std::string header_safe(const std::string& text) {
  // Every other byte, UTF-8 sequences included, is copied as it is.
  std::string out;
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// Twenty-four random hex digits, four bits from each random_device draw, make it unlikely that the
// boundary line appears inside any part.
std::string make_boundary() {
  std::random_device rd;
  static const char hex[] = "0123456789abcdef";
  std::string b = "------------------------";
  for (int i = 0; i < 24; ++i) b += hex[rd() & 15];
  return b;
}

[[noreturn]] void fail_read(int err) {
  // A read error with errno left at 0 is reported as EIO, so the message never names success.
  throw HttpError(std::string("cannot read file: ") + std::strerror(err ? err : EIO));
}

// Bytes left in the file from where it stands, or -1 when it cannot tell.
long long remaining_size(std::FILE* file) {
  // Seeks to the end and back to where the file stood, so the upload later sends from the caller's
  // position, not from the start.
  const long long start = _ftelli64(file);
  if (start < 0 || _fseeki64(file, 0, SEEK_END) != 0) return -1;
  const long long end = _ftelli64(file);
  if (_fseeki64(file, start, SEEK_SET) != 0) return -1;
  return end >= start ? end - start : -1;
}

struct PreparedPart {
  std::string head;
  std::FILE* file = nullptr;
  long long file_size = 0;
  std::string data;  // text fields, and file contents whose size cannot be told
};

}  // namespace

// A GET carries no body, so zero is announced; the answer is kept whole up to max_body.
Response get(const std::string& url, Timeout timeout, std::size_t max_body) {
  Request req(url, L"GET", timeout);
  req.send(0);
  Response r;
  r.status = req.receive();
  r.content_type = req.header(WINHTTP_QUERY_CONTENT_TYPE);
  read_whole_body(req, max_body, r.body);
  return r;
}

// The status reaches on_headers before any body byte and empty pieces are skipped; the body itself
// is not kept in the returned Response.
Response get_streamed(const std::string& url, Timeout timeout,
                      const std::function<void(long status)>& on_headers,
                      const std::function<void(std::string_view piece)>& on_piece,
                      std::size_t piece_size) {
  Request req(url, L"GET", timeout);
  req.send(0);
  Response r;
  r.status = req.receive();
  r.content_type = req.header(WINHTTP_QUERY_CONTENT_TYPE);
  if (on_headers) on_headers(r.status);
  // A piece size of 0 would make the slicing loop in read_body never advance, hence the floor of
  // 1.
  req.read_body(std::max<std::size_t>(piece_size, 1), [&](std::string_view piece) {
    if (on_piece && !piece.empty()) on_piece(piece);
  });
  return r;
}

// Works in two passes because WinHTTP needs the full Content-Length before sending: first every
// part's head is built and its length measured, then heads, contents and line breaks are written
// in that same order.
Response post_multipart(const std::string& url, const std::vector<FormPart>& parts,
                        Timeout timeout, std::size_t max_body) {
  const std::string boundary = make_boundary();
  std::vector<PreparedPart> prepared;
  unsigned long long total = 0;
  for (const FormPart& p : parts) {
    PreparedPart out;
    out.head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
               header_safe(p.name) + "\"";
    if (p.file) {
      // One byte read ahead: a file that cannot be read at all fails here instead of going
      // out as an empty part.
      errno = 0;
      const int first = std::fgetc(p.file);
      if (first == EOF && std::ferror(p.file)) fail_read(errno);
      if (first != EOF) std::ungetc(first, p.file);
      out.file = p.file;
      out.file_size = remaining_size(p.file);
      // A file whose size cannot be told is read whole into memory now and sent as data, so its
      // length is known in advance.
      if (out.file_size < 0) {
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, p.file)) > 0) out.data.append(buffer, n);
        if (std::ferror(p.file)) fail_read(errno);
        out.file = nullptr;
      }
      out.head += "; filename=\"" + header_safe(p.filename) +
                  "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    } else {
      if (!p.filename.empty()) out.head += "; filename=\"" + header_safe(p.filename) + "\"";
      out.head += "\r\n\r\n";
      out.data = p.text ? *p.text : std::string();
    }
    // The 2 counts the CRLF written after each part's content, e.g. a 60-byte head with 5 bytes of
    // text adds 67.
    total += out.head.size() + (out.file ? static_cast<unsigned long long>(out.file_size)
                                         : out.data.size()) + 2;
    prepared.push_back(std::move(out));
  }
  const std::string tail = "--" + boundary + "--\r\n";
  total += tail.size();
  // The announced length is a DWORD, so a total beyond its range cannot be sent.
  if (total > 0xffffffffull) throw HttpError("the upload is larger than 4 GiB");

  Request req(url, L"POST", timeout);
  // The Content-Type header must name the same boundary that the part heads and the tail use.
  req.add_header(widen("Content-Type: multipart/form-data; boundary=" + boundary));
  req.send(static_cast<DWORD>(total));
  std::vector<char> buffer(65536);
  for (const PreparedPart& p : prepared) {
    req.write(p.head.data(), p.head.size());
    if (p.file) {
      long long left = p.file_size;
      while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<long long>(left, static_cast<long long>(buffer.size())));
        errno = 0;
        const std::size_t n = std::fread(buffer.data(), 1, want, p.file);
        if (n == 0) {
          if (std::ferror(p.file)) fail_read(errno);
          // The length is already announced: a file that shrank cannot be sent whole.
          throw HttpError("cannot read file: it ended before its announced size");
        }
        req.write(buffer.data(), n);
        left -= static_cast<long long>(n);
      }
    } else {
      req.write(p.data.data(), p.data.size());
    }
    req.write("\r\n", 2);
  }
  req.write(tail.data(), tail.size());
  Response r;
  r.status = req.receive();
  r.content_type = req.header(WINHTTP_QUERY_CONTENT_TYPE);
  read_whole_body(req, max_body, r.body);
  return r;
}

// Probes whether a TCP connection to host and port opens within the time-out, trying each resolved
// address in turn against one shared deadline; each socket is closed at once, and any exception
// becomes false.
bool tcp_connect(const std::string& host, long long port, double timeout_seconds) {
  try {
    if (port < 1 || port > 65535 || host.empty()) return false;
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
      WSADATA data;
      ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    if (!ready) return false;
    std::string name = host;
    // A bracketed IPv6 literal such as "[::1]" is passed to the resolver as "::1".
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    ADDRINFOW hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* found = nullptr;
    if (GetAddrInfoW(widen(name).c_str(), std::to_wstring(port).c_str(), &hints, &found) != 0) {
      return false;
    }
    std::unique_ptr<ADDRINFOW, decltype(&FreeAddrInfoW)> list(found, FreeAddrInfoW);
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::microseconds(static_cast<long long>(std::max(timeout_seconds, 0.001) * 1e6));
    for (ADDRINFOW* a = found; a != nullptr; a = a->ai_next) {
      SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (s == INVALID_SOCKET) continue;
      u_long nonblocking = 1;
      // Non-blocking mode makes connect return WSAEWOULDBLOCK at once, so select can bound the
      // wait by the time left.
      ioctlsocket(s, FIONBIO, &nonblocking);
      bool ok = connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0;
      if (!ok && WSAGetLastError() == WSAEWOULDBLOCK) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left > 0) {
          fd_set writable;
          fd_set failed;
          FD_ZERO(&writable);
          FD_ZERO(&failed);
          FD_SET(s, &writable);
          FD_SET(s, &failed);
          // The remaining microseconds are split into seconds and the rest, e.g. 1500000 µs gives
          // 1 s and 500000 µs.
          timeval tv{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
          // A refused connection shows up in the failed set; only a writable socket whose SO_ERROR
          // is 0 counts as connected.
          if (select(0, nullptr, &writable, &failed, &tv) > 0 && FD_ISSET(s, &writable)) {
            int error = 0;
            int len = sizeof error;
            ok = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0 &&
                 error == 0;
          }
        }
      }
      closesocket(s);
      if (ok) return true;
      // Once the deadline has passed, addresses not yet tried are skipped.
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace desktop_client::http
