/*
 * Implements the reference back end's HTTP service on cpp-httplib. Server::Impl registers every
 * route in its constructor, and Server's methods bind, listen, stop and read back the state that
 * Impl's handlers share. A pre-routing hook logs each request before dispatch. The request log and
 * the stored self-test report sit behind one mutex, because handlers run on the library's worker
 * threads while tests read them from another. Uploads pass through read_parts, which keeps only a
 * length and a SHA-256 digest per file part, and downloads stream from disk, either as plain
 * ranges or through a GzipStream that deflates chunk by chunk.
 */
#include "reference_backend.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace reference_backend {

namespace {

using Json = nlohmann::ordered_json;
// Block size for both download paths: the plain provider sends at most this many bytes per call,
// and the gzip provider reads this much of the file and drains deflate output in buffers of this
// size.
constexpr std::size_t CHUNK = 64 * 1024;

// Used when no --selftest-calls list was given; it is spliced raw into the page script, so it must
// stay a valid JavaScript array literal.
const char* const DEFAULT_SELFTEST_CALLS =
    R"(["get_version", "get_watch_status", "get_workspaces", "get_tasks", "get_download_dir", "check_backend_health"])";

// Incremental SHA-256 over OpenSSL's EVP interface, owning one digest context; copying is deleted
// so the context is freed exactly once. hex() finalizes the context, so call it once, after the
// last update.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    // A failed allocation or digest set-up throws, so every constructed object holds an
    // initialised context.
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Each digest byte becomes two lowercase hex digits, high nibble first: byte 0xa7 gives "a7",
  // and SHA-256's 32 bytes give 64 characters.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += digits[digest[i] >> 4];
      out += digits[digest[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// One part of a multipart upload as it streams in: nothing of a file part is kept but its
// length and digest.
struct PartSummary {
  std::string name;
  std::string filename;
  std::uint64_t size = 0;
  // Held by pointer so a PartSummary can move into the vector while the digest context itself is
  // never copied.
  std::unique_ptr<Sha256> sha;
  std::string text;  // text fields only
};

// Drains the whole request body through httplib's content reader and returns one summary per
// multipart part, in arrival order. A body that is not multipart/form-data is read and thrown
// away, giving an empty list.
std::vector<PartSummary> read_parts(const httplib::Request& req, const httplib::ContentReader& reader) {
  std::vector<PartSummary> parts;
  if (!req.is_multipart_form_data()) {
    reader([](const char*, std::size_t) { return true; });
    return parts;
  }
  reader(
      [&](const httplib::MultipartFormData& header) {
        PartSummary p;
        p.name = header.name;
        p.filename = header.filename;
        p.sha = std::make_unique<Sha256>();
        parts.push_back(std::move(p));
        return true;
      },
      [&](const char* data, std::size_t n) {
        PartSummary& p = parts.back();
        p.size += n;
        p.sha->update(data, n);
        // Only parts without a filename (plain form fields) keep their bytes. The 1 MiB check runs
        // before each append, so a field can end up to one chunk longer than 1 << 20 bytes. Size
        // and digest still count every byte.
        if (p.filename.empty() && p.text.size() < 1 << 20) p.text.append(data, n);
        return true;
      });
  return parts;
}

// Finalizes the part's digest through hex(), so call it at most once per part; that is why it
// takes a non-const reference.
Json file_summary(PartSummary& p) {
  return Json{{"name", p.filename}, {"size", p.size}, {"sha256", p.sha->hex()}};
}

void answer_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Accepts only a single path component: empty, ".", "..", and any name holding a slash, a
// backslash or a NUL byte are refused. The joined path therefore names an entry directly inside
// data_dir.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// Streams a gzip encoding of a file in chunks; state lives as long as the response.
struct GzipStream {
  std::ifstream in;
  // Value-initialised so deflateInit2 sees null zalloc, zfree and opaque and uses zlib's default
  // allocator.
  z_stream z{};
  bool finished = false;
  explicit GzipStream(const std::filesystem::path& path) : in(path, std::ios::binary) {
    // windowBits 15 + 16 asks zlib for a gzip header and trailer rather than a raw zlib stream,
    // with the largest window; memLevel 8 is zlib's default.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  }
  // Runs when the last shared_ptr goes away, which is when httplib drops the chunk provider that
  // holds it.
  ~GzipStream() { deflateEnd(&z); }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
};

// Builds the built-in /chat page with calls_json in place of the @CALLS@ marker. Each "</" is
// first rewritten as "<\/", which means the same inside a JavaScript string but cannot close the
// script element: ["a</script>"] becomes ["a<\/script>"].
std::string chat_page(const std::string& calls_json) {
  std::string calls = calls_json;
  // The next search starts at at + 3, just past the three inserted characters, so replaced text is
  // never scanned again.
  for (std::size_t at = calls.find("</"); at != std::string::npos; at = calls.find("</", at + 3)) {
    calls.replace(at, 2, "<\\/");
  }
  std::string page = R"HTML(<!doctype html>
<html lang="zh-CN">
<head><meta charset="utf-8"><title>Kestrune 参考后端</title>
<style>body{font-family:sans-serif;background:#0F172A;color:#E2E8F0;margin:2em}
td{padding:4px 12px;border-bottom:1px solid #334155;vertical-align:top}pre{margin:0;white-space:pre-wrap}</style>
</head>
<body>
<h1>Kestrune 参考后端</h1>
<p id="bridge">检查页面桥...</p>
<table>
<tr><td>get_version</td><td><pre id="version">-</pre></td></tr>
<tr><td>get_watch_status</td><td><pre id="watch">-</pre></td></tr>
<tr><td>get_workspaces</td><td><pre id="workspaces">-</pre></td></tr>
</table>
<p id="selftest"></p>
<script>
// Operations the self-test calls: a name, or [name, argument].
window.SELFTEST_CALLS = @CALLS@;
(async function () {
  const put = (id, text) => { document.getElementById(id).textContent = text; };
  const bridge = window.kestrune;
  const selftest = new URLSearchParams(location.search).has("selftest");
  const report = {};
  if (!bridge) {
    put("bridge", "window.kestrune 不可用");
    report.__bridge__ = { error: "window.kestrune is not defined" };
  } else {
    put("bridge", "window.kestrune 可用");
    const show = async (id, name) => {
      try { put(id, JSON.stringify(await bridge[name](), null, 2)); }
      catch (e) { put(id, "错误: " + (e && e.message ? e.message : e)); }
    };
    await show("version", "get_version");
    await show("watch", "get_watch_status");
    await show("workspaces", "get_workspaces");
  }
  if (!selftest) return;
  if (bridge) {
    for (const entry of window.SELFTEST_CALLS) {
      const [name, ...args] = Array.isArray(entry) ? entry : [entry];
      let key = name, n = 2;
      while (key in report) key = name + "#" + n++;
      try {
        if (typeof bridge[name] !== "function") throw new Error("no bridge operation " + name);
        report[key] = { result: await bridge[name](...args) };
      } catch (e) {
        report[key] = { error: String(e && e.message !== undefined ? e.message : e) };
      }
    }
  }
  await fetch("/api/selftest-report", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(report)
  });
  put("selftest", "selftest done");
  document.title = "selftest done";
})();
</script>
</body>
</html>
)HTML";
  // The template holds exactly one marker, and 7 is its length.
  page.replace(page.find("@CALLS@"), 7, calls);
  return page;
}

}  // namespace

// Holds the options, the httplib server and the state its handlers share; the routes are
// registered in the constructor, so they exist before bind() and listen().
struct Server::Impl {
  Options options;
  httplib::Server http;
  // Set by Server::bind; stays 0 until a bind succeeds.
  int bound_port = 0;
  // Guards requests and report, which handlers write on httplib's worker threads and
  // Server::requests and selftest_report read; mutable so those const readers can lock it.
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  // Empty until the first POST to /api/selftest-report; each later post replaces it.
  std::optional<std::string> report;

  explicit Impl(Options o) : options(std::move(o)) { routes(); }

  void routes() {
    // Runs before routing for every request, matched or not, and returns Unhandled so normal
    // dispatch continues; the logged target keeps the raw query, as in "GET /health?x=1".
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex);
      requests.push_back(req.method + " " + req.target);
      return httplib::Server::HandlerResponse::Unhandled;
    });

    // "//health" and "//chat" too: a base address ending in "/" is used as it stands.
    http.Get("/+health", [this](const httplib::Request&, httplib::Response& res) {
      // The Location is the single-slash path "/health/final", whatever number of slashes the
      // request used.
      if (options.health_redirect) {
        res.set_redirect("/health/final", 302);
        return;
      }
      answer_json(res, options.health_status, Json{{"status", "ok"}});
    });
    http.Get("/+health/final", [this](const httplib::Request&, httplib::Response& res) {
      answer_json(res, options.health_status, Json{{"status", "ok"}});
    });

    // A page given in the options is served as it stands; otherwise the built-in page is rebuilt
    // on each request from the configured or the default call list.
    http.Get("/+chat", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(options.chat_page ? *options.chat_page
                                        : chat_page(options.selftest_calls.value_or(DEFAULT_SELFTEST_CALLS)),
                      "text/html; charset=utf-8");
    });

    http.Post("/api/selftest-report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      // Stored as received, with no JSON parsing; the GET route hands it back byte for byte.
      report = req.body;
      answer_json(res, 200, Json{{"stored", true}});
    });
    http.Get("/api/selftest-report", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      if (!report) {
        answer_json(res, 404, Json{{"detail", "no report yet"}});
        return;
      }
      res.set_content(*report, "application/json");
    });
    http.Get("/api/component-settings", [this](const httplib::Request&, httplib::Response& res) {
      // Json::object() makes an empty settings list answer {} rather than null.
      Json handed = Json::object();
      // A repeated name keeps the last length given.
      for (const auto& [name, length] : options.handed_settings) handed[name] = length;
      answer_json(res, 200, handed);
    });
    http.Get("/api/requests", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      answer_json(res, 200, Json(requests));
    });

    // The content-reader form of the handler lets the body stream through read_parts instead of
    // being buffered whole.
    http.Post("/+api/upload", [](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
      auto parts = read_parts(req, reader);
      for (auto& p : parts) {
        // The first part named "file" that carries a filename wins; a "file" field without a
        // filename does not count.
        if (p.name == "file" && !p.filename.empty()) {
          answer_json(res, 200, file_summary(p));
          return;
        }
      }
      answer_json(res, 400, Json{{"detail", "missing file part \"file\""}});
    });

    http.Post("/+api/upload-and-unpack", [this](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader& reader) {
      // The body is read in full before the forced 422, so the client's upload completes before it
      // sees the error.
      auto parts = read_parts(req, reader);
      if (options.upload_error) {
        answer_json(res, 422, Json{{"detail", "无法解析上传的文件"}});
        return;
      }
      Json files = Json::array();
      // Stays JSON null when no plain source_folder field arrives; when several arrive, the last
      // one's text wins.
      Json source = nullptr;
      for (auto& p : parts) {
        // Every part named "files" counts, with or without a filename, in upload order.
        if (p.name == "files") files.push_back(file_summary(p));
        if (p.name == "source_folder" && p.filename.empty()) source = p.text;
      }
      answer_json(res, 200, Json{{"files", files}, {"source_folder", source}});
    });

    http.Get("/files/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      serve_file(req, res, req.matches[1], false);
    });
    http.Get("/broken/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      serve_file(req, res, req.matches[1], true);
    });
    http.Get("/redirect/files/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      // Cutting the "/redirect" prefix from the raw target keeps the rest, query included:
      // "/redirect/files/a.bin?token=t" redirects to "/files/a.bin?token=t".
      res.set_redirect(req.target.substr(std::string("/redirect").size()), 302);
    });
  }

  // Checks the token, resolves name inside data_dir, then streams the file either gzip-encoded in
  // chunks or as a plain body of known length; broken selects the truncating variant and turns
  // gzip off.
  void serve_file(const httplib::Request& req, httplib::Response& res, const std::string& name,
                  bool broken) {
    // The token check comes before any lookup, so a wrong token answers 403 even for names that do
    // not exist.
    if (options.token && req.get_param_value("token") != *options.token) {
      answer_json(res, 403, Json{{"detail", "invalid token"}});
      return;
    }
    std::error_code ec;
    const std::filesystem::path path = options.data_dir / std::filesystem::u8path(name);
    // An empty data_dir, a name that is not one plain component, a missing file and a non-regular
    // entry such as a folder all give the same 404; the error code keeps is_regular_file from
    // throwing.
    if (options.data_dir.empty() || !plain_file_name(name) || !std::filesystem::is_regular_file(path, ec)) {
      answer_json(res, 404, Json{{"detail", "Not Found"}});
      return;
    }
    // A size failure, such as the file vanishing after the check, answers 500 with the system's
    // message.
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
      answer_json(res, 500, Json{{"detail", ec.message()}});
      return;
    }
    // gzip=1 switches to chunked transfer because the compressed length is unknown in advance; the
    // broken variant ignores the flag.
    if (req.get_param_value("gzip") == "1" && !broken) {
      // Shared so the zlib state and the open file live as long as the provider lambda that
      // httplib keeps after serve_file returns.
      auto gz = std::make_shared<GzipStream>(path);
      res.set_header("Content-Encoding", "gzip");
      // Not a compressible type to httplib, so it does not encode a second time.
      res.set_chunked_content_provider("application/octet-stream", [gz](std::size_t, httplib::DataSink& sink) {
        std::vector<char> in(CHUNK), out(CHUNK);
        gz->in.read(in.data(), static_cast<std::streamsize>(in.size()));
        const auto got = gz->in.gcount();
        // A short read means the end of the file, so its last bytes go in with Z_FINISH. A file
        // whose length is an exact multiple of CHUNK gets one more call that reads nothing and
        // only finishes the stream.
        const int flush = got < static_cast<std::streamsize>(in.size()) ? Z_FINISH : Z_NO_FLUSH;
        gz->z.next_in = reinterpret_cast<Bytef*>(in.data());
        gz->z.avail_in = static_cast<uInt>(got);
        // deflate runs again while it fills the whole output buffer, since a full buffer means it
        // may have more to write; each filled buffer goes out at once, and a failed write ends the
        // transfer.
        do {
          gz->z.next_out = reinterpret_cast<Bytef*>(out.data());
          gz->z.avail_out = static_cast<uInt>(out.size());
          deflate(&gz->z, flush);
          const std::size_t produced = out.size() - gz->z.avail_out;
          if (produced > 0 && !sink.write(out.data(), produced)) return false;
        } while (gz->z.avail_out == 0);
        // done() ends the chunked body after the gzip trailer; returning true without it makes
        // httplib call the provider again for the next block.
        if (flush == Z_FINISH) sink.done();
        return true;
      });
      return;
    }
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    // The broken variant promises the whole file and drops the connection halfway.
    const std::uintmax_t stop_at = broken ? size / 2 : size;
    res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                             [in, stop_at](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // Returning false makes httplib abort, cutting the connection short
                               // of the declared length.
                               if (offset >= stop_at) return false;
                               // Each call sends at most the asked length, one CHUNK, or what is
                               // left before stop_at: at offset 400 of a broken 1000-byte
                               // download, 100 bytes.
                               std::vector<char> buf(std::min<std::size_t>({length, CHUNK, static_cast<std::size_t>(stop_at - offset)}));
                               // Seeking to the offset httplib asks for keeps reads right even
                               // when calls are not strictly consecutive.
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                               const auto got = in->gcount();
                               if (got <= 0) return false;
                               return sink.write(buf.data(), static_cast<std::size_t>(got));
                             });
  }
};

// Walks the list once, left to right; a flag given twice keeps its last value, and anything
// unlisted, a bare word included, throws.
Options parse_arguments(const std::vector<std::string>& args) {
  Options o;
  // Moves i onto the value, so the outer loop then skips both; a flag in last position throws
  // instead of reading past the end.
  auto value = [&](std::size_t& i) -> const std::string& {
    if (i + 1 >= args.size()) throw std::invalid_argument(args[i] + " needs a value");
    return args[++i];
  };
  // Whole-text integers only: "8080" passes, while "80x" and "" throw; stoi's own parse and range
  // errors are rewrapped into one message naming the flag.
  auto number = [](const std::string& flag, const std::string& text) {
    try {
      std::size_t used = 0;
      const int n = std::stoi(text, &used);
      if (used != text.size()) throw std::invalid_argument(text);
      return n;
    } catch (const std::exception&) {
      throw std::invalid_argument(flag + " needs a number, not \"" + text + "\"");
    }
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--host") {
      o.host = value(i);
    } else if (a == "--port") {
      o.port = number(a, value(i));
    } else if (a == "--data") {
      o.data_dir = std::filesystem::u8path(value(i));
    } else if (a == "--health-status") {
      o.health_status = number(a, value(i));
    } else if (a == "--health-redirect") {
      o.health_redirect = true;
    } else if (a == "--upload-error") {
      o.upload_error = true;
    } else if (a == "--token") {
      o.token = value(i);
    } else if (a == "--selftest-calls") {
      std::ifstream in(std::filesystem::u8path(value(i)), std::ios::binary);
      // value() has already moved i onto the path, so the message names the file, not the flag.
      if (!in) throw std::invalid_argument("cannot read " + args[i]);
      std::stringstream text;
      text << in.rdbuf();
      // Parsing without exceptions yields a discarded value on bad input, which is not an array;
      // the page later gets the file's own text, not a reformatted one.
      if (!Json::parse(text.str(), nullptr, false).is_array()) {
        throw std::invalid_argument(args[i] + " does not hold a JSON array");
      }
      o.selftest_calls = text.str();
    } else if (a == "--chat-page") {
      std::ifstream in(std::filesystem::u8path(value(i)), std::ios::binary);
      if (!in) throw std::invalid_argument("cannot read " + args[i]);
      std::stringstream text;
      text << in.rdbuf();
      o.chat_page = text.str();
    } else {
      throw std::invalid_argument("unknown argument " + a);
    }
  }
  return o;
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// stop() comes first so a listen() running on thread_ returns; the join keeps that thread from
// outliving Impl.
Server::~Server() {
  stop();
  if (thread_.joinable()) thread_.join();
}

bool Server::bind(std::string* error) {
  auto& o = impl_->options;
  bool ok = false;
  // Port 0 lets the system choose; bind_to_any_port returns the chosen port or a non-positive
  // value on failure, and the chosen port is what port() reports.
  if (o.port == 0) {
    const int port = impl_->http.bind_to_any_port(o.host);
    ok = port > 0;
    if (ok) impl_->bound_port = port;
  } else {
    ok = impl_->http.bind_to_port(o.host, o.port);
    if (ok) impl_->bound_port = o.port;
  }
  // The message names the requested port, which is 0 when any free port was asked for.
  if (!ok && error) *error = "cannot listen on " + o.host + ":" + std::to_string(o.port);
  return ok;
}

bool Server::listen() { return impl_->http.listen_after_bind(); }

// After the bind, the wait polls is_running every 10 ms for at most 500 rounds, about five
// seconds, and returns either way.
void Server::start() {
  std::string error;
  if (!bind(&error)) throw std::runtime_error(error);
  thread_ = std::thread([this] { listen(); });
  for (int i = 0; i < 500 && !impl_->http.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Server::stop() { impl_->http.stop(); }

int Server::port() const { return impl_->bound_port; }
const std::string& Server::host() const { return impl_->options.host; }
std::string Server::base_url() const { return "http://" + host() + ":" + std::to_string(port()); }

// Returns a copy taken under the lock, so the caller can use it while handlers keep appending.
std::vector<std::string> Server::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::optional<std::string> Server::selftest_report() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->report;
}

}  // namespace reference_backend
