// The HTTP transport on Linux: libcurl.

#include "desktop_client/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

namespace desktop_client::http {

namespace {

// Loopback is always reached directly; the user's own list (no_proxy) keeps working beside it.
// curl reads "*" as "no proxy at all" only when it stands alone.
std::string no_proxy_list(const char* from_environment) {
  const std::string user = from_environment ? from_environment : "";
  if (user == "*") return user;
  std::string list = "localhost,127.0.0.0/8,::1";
  if (!user.empty()) list += "," + user;
  return list;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpError("libcurl could not be initialised");
    }
  });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// One request: its handle, the error buffer curl words its failures in, and whatever a
// callback threw, to be rethrown once curl has returned.
struct Request {
  Easy easy;
  char error[CURL_ERROR_SIZE] = {};
  std::exception_ptr callback_failure;
  std::string body;
  std::size_t max_body = ANSWER_BODY_BOUND;
  std::string no_proxy;
  std::unique_ptr<curl_slist, SlistDeleter> headers;

  explicit Request(const std::string& url, Timeout timeout) {
    global_init();
    easy.reset(curl_easy_init());
    if (!easy) throw HttpError("cannot create an HTTP request");
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Only web addresses: the page hands us addresses, and file:// or others have no
    // business here.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Setting the list replaces no_proxy from the environment, so that list goes in too.
    no_proxy = no_proxy_list(std::getenv("no_proxy") ? std::getenv("no_proxy") : std::getenv("NO_PROXY"));
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    // "" offers every encoding this libcurl can undo and undoes it.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (timeout) {
      const double t = std::max(*timeout, 0.001);
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(t * 1000)));
      // A wait of `t` seconds without a byte ends the transfer; a long but moving one does not.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(t))));
    }
    headers.reset(curl_slist_append(nullptr, "Expect:"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  }

  // Runs the request; throws what a callback threw, or HttpError with curl's text.
  Response perform() {
    CURL* h = easy.get();
    const CURLcode rc = curl_easy_perform(h);
    if (callback_failure) std::rethrow_exception(callback_failure);
    if (rc != CURLE_OK) {
      std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      throw HttpError(text);
    }
    Response r;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    char* type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) r.content_type = type;
    r.body = std::move(body);
    return r;
  }
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* req = static_cast<Request*>(user);
  try {
    // Past the bound the transfer ends here: the rest of the answer is never read.
    if (size * count > req->max_body - req->body.size()) throw BodyTooLarge(req->max_body);
    req->body.append(data, size * count);
  } catch (...) {
    req->callback_failure = std::current_exception();
    return 0;
  }
  return size * count;
}

struct Streamed {
  Request* req;
  const std::function<void(long)>* on_headers;
  const std::function<void(std::string_view)>* on_piece;
  std::size_t piece_size;
  bool headers_seen = false;

  void headers_once() {
    if (headers_seen) return;
    headers_seen = true;
    long status = 0;
    curl_easy_getinfo(req->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (*on_headers) (*on_headers)(status);
  }
};

size_t stream_body(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Streamed*>(user);
  const size_t total = size * count;
  try {
    // Bodies of redirects that curl follows never reach this callback, so the status read
    // here is the final one.
    s->headers_once();
    for (size_t off = 0; off < total; off += s->piece_size) {
      const size_t n = std::min(s->piece_size, total - off);
      if (*s->on_piece) (*s->on_piece)(std::string_view(data + off, n));
    }
  } catch (...) {
    s->req->callback_failure = std::current_exception();
    return 0;
  }
  return total;
}

// A file part read from the caller's open file, starting where the file stands now.
struct FileSource {
  std::FILE* file = nullptr;
  long start = 0;
  std::string failure;
  curl_off_t size = -1;  // announced length of the part; -1 when unknown
  curl_off_t read = 0;   // bytes handed to curl since the last rewind
};

size_t read_file_part(char* buffer, size_t size, size_t count, void* user) {
  auto* src = static_cast<FileSource*>(user);
  // Never past the announced length: a file that grows meanwhile, or one of size 0 whose read
  // would block (a kernel message queue), is not read further.
  size_t want = size * count;
  if (src->size >= 0) {
    if (src->read >= src->size) return 0;
    want = static_cast<size_t>(std::min<curl_off_t>(static_cast<curl_off_t>(want), src->size - src->read));
  }
  const size_t n = std::fread(buffer, 1, want, src->file);
  if (n == 0 && std::ferror(src->file)) {
    const int err = errno;
    src->failure = std::string("cannot read file: ") + std::strerror(err ? err : EIO);
    return CURL_READFUNC_ABORT;
  }
  // A file cut short while it is sent leaves the announced length unmet; the peer would wait
  // for the missing bytes until it gives up.
  if (n == 0 && src->size >= 0 && src->read < src->size) {
    src->failure = "cannot read file: it ended after " + std::to_string(src->read) + " of " +
                   std::to_string(src->size) + " bytes";
    return CURL_READFUNC_ABORT;
  }
  src->read += static_cast<curl_off_t>(n);
  return n;
}

int seek_file_part(void* user, curl_off_t offset, int origin) {
  auto* src = static_cast<FileSource*>(user);
  if (origin != SEEK_SET || offset > static_cast<curl_off_t>(LONG_MAX - src->start)) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  std::clearerr(src->file);
  src->read = offset;
  return std::fseek(src->file, src->start + static_cast<long>(offset), SEEK_SET) == 0
             ? CURL_SEEKFUNC_OK
             : CURL_SEEKFUNC_CANTSEEK;
}

// Bytes left from the current position, or -1 when the file cannot tell (curl then sends
// the part chunked).
curl_off_t remaining_size(std::FILE* file, long start) {
  if (start < 0 || std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(file);
  if (std::fseek(file, start, SEEK_SET) != 0) return -1;
  return end >= start ? static_cast<curl_off_t>(end - start) : -1;
}

}  // namespace

Response get(const std::string& url, Timeout timeout, std::size_t max_body) {
  Request req(url, timeout);
  req.max_body = max_body;
  curl_easy_setopt(req.easy.get(), CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(req.easy.get(), CURLOPT_WRITEDATA, &req);
  return req.perform();
}

Response get_streamed(const std::string& url, Timeout timeout,
                      const std::function<void(long status)>& on_headers,
                      const std::function<void(std::string_view piece)>& on_piece,
                      std::size_t piece_size) {
  Request req(url, timeout);
  Streamed s{&req, &on_headers, &on_piece, std::max<std::size_t>(piece_size, 1)};
  // Let curl read whole pieces from the socket instead of its default 16 KiB.
  curl_easy_setopt(req.easy.get(), CURLOPT_BUFFERSIZE,
                   static_cast<long>(std::min<std::size_t>(s.piece_size, CURL_MAX_READ_SIZE)));
  curl_easy_setopt(req.easy.get(), CURLOPT_WRITEFUNCTION, stream_body);
  curl_easy_setopt(req.easy.get(), CURLOPT_WRITEDATA, &s);
  Response r = req.perform();
  // An empty body never reached the callback.
  if (!s.headers_seen) {
    s.headers_seen = true;
    if (on_headers) on_headers(r.status);
  }
  return r;
}

Response post_multipart(const std::string& url, const std::vector<FormPart>& parts,
                        Timeout timeout, std::size_t max_body) {
  Request req(url, timeout);
  req.max_body = max_body;
  CURL* h = req.easy.get();
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(h));
  if (!mime) throw HttpError("cannot build the form");
  std::vector<std::unique_ptr<FileSource>> sources;
  for (const FormPart& p : parts) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (!part) throw HttpError("cannot build the form");
    curl_mime_name(part, p.name.c_str());
    if (p.file) {
      auto src = std::make_unique<FileSource>();
      src->file = p.file;
      src->start = std::ftell(p.file);
      const curl_off_t size = remaining_size(p.file, src->start);
      src->size = size;
      // One byte read ahead: a file that cannot be read at all (a folder opened as a file,
      // for one) fails here instead of going out as an empty part. An empty part is never
      // read, since some files of size 0 (kernel message queues) block a read.
      if (size != 0) {
        errno = 0;
        const int first = std::fgetc(p.file);
        if (first == EOF && std::ferror(p.file)) {
          const int err = errno;
          throw HttpError(std::string("cannot read file: ") + std::strerror(err ? err : EIO));
        }
        if (first != EOF) std::ungetc(first, p.file);
      }
      if (src->start < 0) src->start = 0;
      curl_mime_data_cb(part, size, read_file_part, seek_file_part, nullptr, src.get());
      curl_mime_filename(part, p.filename.c_str());
      curl_mime_type(part, "application/octet-stream");
      sources.push_back(std::move(src));
    } else {
      const std::string& text = p.text ? *p.text : std::string();
      curl_mime_data(part, text.data(), text.size());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
    }
  }
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &req);
  try {
    return req.perform();
  } catch (const HttpError&) {
    // A file that could not be read says so rather than "aborted by callback".
    for (const auto& src : sources) {
      if (!src->failure.empty()) throw HttpError(src->failure);
    }
    throw;
  }
}

bool tcp_connect(const std::string& host, long long port, double timeout_seconds) {
  try {
    if (port < 1 || port > 65535 || host.empty()) return false;
    global_init();
    Easy easy(curl_easy_init());
    if (!easy) return false;
    CURL* h = easy.get();
    const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
    const std::string url =
        "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Connect only: the TCP handshake is the whole check, nothing is sent.
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::ceil(std::max(timeout_seconds, 0.001) * 1000)));
    return curl_easy_perform(h) == CURLE_OK;
  } catch (...) {
    return false;
  }
}

}  // namespace desktop_client::http
