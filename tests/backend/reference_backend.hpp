#pragma once

// The reference back end: a small real HTTP service that plays the compliance service for
// tests, benchmarks and demos. Used three ways: the standalone program (main.cpp), the server
// component the client loads for an in-process start (server_plugin.cpp), and directly by
// tests on a thread of their own.
//
// Routes ("/+" means one or more slashes, so a base address ending in "/" still works):
//   GET  /+health                 200 (or Options::health_status); with health_redirect a 302
//                                 to /health/final, which answers that status
//   GET  /+chat                   page whose script shows get_version, get_watch_status and
//                                 get_workspaces through window.kestrune; with "selftest" in
//                                 the query it calls every entry of window.SELFTEST_CALLS (a
//                                 name or [name, argument]) and posts
//                                 {name: {"result": value} | {"error": message}} to
//   POST /api/selftest-report     stored in memory; GET answers the last one (404 before)
//   POST /+api/upload             part "file": {"name", "size", "sha256"}
//   POST /+api/upload-and-unpack  parts "files" + field "source_folder":
//                                 {"files": [{"name", "size", "sha256"}...], "source_folder"};
//                                 with upload_error: 422 {"detail": ...}
//   GET  /files/<name>            file of data_dir (403 without the token when one is set,
//                                 404 for unknown names); ?gzip=1 sends it gzip-encoded
//   GET  /redirect/files/<name>   302 to /files/<name>, query kept
//   GET  /broken/<name>           promises the whole file, drops the connection halfway
//   GET  /api/requests            every request so far as "METHOD target", raw
// Uploads and downloads stream: no body is held whole.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace reference_backend {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;                       // 0: any free port
  std::filesystem::path data_dir;     // files served under /files/<name>; empty: none
  int health_status = 200;            // what /health (or its redirect target) answers
  bool health_redirect = false;       // /health answers 302 to /health/final
  bool upload_error = false;          // /api/upload-and-unpack answers 422 with a "detail"
  std::optional<std::string> token;   // when set, /files/ requires ?token=<it>
  std::optional<std::string> selftest_calls;  // JSON array for the /chat self-test
  std::optional<std::string> chat_page;       // served at /chat instead of the built-in page
  // As a server component: the names of the settings the client handed over and the length of
  // each value (never the value), listed at /api/component-settings.
  std::vector<std::pair<std::string, std::size_t>> handed_settings;
};

// Parses the standalone program's arguments; throws std::invalid_argument naming the fault.
Options parse_arguments(const std::vector<std::string>& args);

class Server {
 public:
  explicit Server(Options options);
  ~Server();  // stops and joins a thread started by start()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port; false (with *error set) when that fails. port() is known afterwards.
  bool bind(std::string* error);
  // Serves until stop(); call after bind().
  bool listen();
  // bind() and listen() on a thread of its own; returns once the server accepts requests.
  // Throws std::runtime_error when it cannot bind.
  void start();
  // Ends listen(); callable from any thread, repeatedly.
  void stop();

  int port() const;
  const std::string& host() const;
  std::string base_url() const;

  // Request targets ("GET /health?x=1") in arrival order.
  std::vector<std::string> requests() const;
  // The last self-test report the /chat page posted, if any.
  std::optional<std::string> selftest_report() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace reference_backend
