// The reference back end as the client's server component (see server_component_abi.h).
// Files for /files/ come from the folder named by KESTRUNE_BACKEND_DATA, when set; the file
// named by KESTRUNE_BACKEND_CHAT_PAGE, when set, is served at /chat (benchmarks use it).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop_client/server_component_abi.h"
#include "reference_backend.hpp"

#ifdef _WIN32
// Puts the entry points in the shared library's export table under both toolchains; extern "C"
// keeps their names unmangled.
#define KESTRUNE_EXPORT __declspec(dllexport)
#else
#define KESTRUNE_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// Guards both servers and handed_settings, since the client may hand over settings or call stop
// from a thread other than the one inside run_server.
std::mutex servers_mutex;
// The servers now inside listen(); a stop that arrives before a server is inserted does not reach
// it.
std::set<reference_backend::Server*> servers;
// What the client handed over before the run: names and the length of each value.
std::vector<std::pair<std::string, std::size_t>> handed_settings;

// Copies what fits and always writes a terminator: a 5-byte buffer gets the first four characters.
// A null buffer or zero size is left untouched.
void put_error(char* buffer, size_t size, const std::string& text) {
  if (!buffer || size == 0) return;
  const size_t n = std::min(size - 1, text.size());
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// Returns 0 after a clean stop and 1 on any failure, with the reason in the caller's buffer; no
// exception crosses the C boundary.
int run_server(const char* app, const char* host, int port, kestrune_server_listening_fn on_listening,
               void* context, char* error_buffer, size_t error_buffer_size) {
  try {
    // Only this one application string is accepted; anything else, or null, fails before any
    // socket is opened.
    if (!app || std::string(app) != "kestrune_backend.app:app") {
      put_error(error_buffer, error_buffer_size,
                std::string("unknown application: ") + (app ? app : "(none)"));
      return 1;
    }
    if (port < 0 || port > 65535) {
      put_error(error_buffer, error_buffer_size, "invalid port " + std::to_string(port));
      return 1;
    }
    reference_backend::Options options;
    {
      std::lock_guard lock(servers_mutex);
      // Copied under the lock before the server is built, so settings handed over during a run
      // reach only later runs.
      options.handed_settings = handed_settings;
    }
    options.host = host ? host : "127.0.0.1";
    options.port = port;
    if (const char* data = std::getenv("KESTRUNE_BACKEND_DATA")) options.data_dir = data;
    if (const char* page = std::getenv("KESTRUNE_BACKEND_CHAT_PAGE")) {
      std::ifstream in(page, std::ios::binary);
      if (!in) {
        put_error(error_buffer, error_buffer_size, std::string("cannot read ") + page);
        return 1;
      }
      std::ostringstream text;
      text << in.rdbuf();
      options.chat_page = text.str();
    }
    // A local on this thread: its destructor stops it, and the set holds its address only between
    // the insert and erase below.
    reference_backend::Server server(options);
    std::string error;
    if (!server.bind(&error)) {
      put_error(error_buffer, error_buffer_size, error);
      return 1;
    }
    {
      std::lock_guard lock(servers_mutex);
      servers.insert(&server);
    }
    // Bound means listening: the system queues connections from here on.
    if (on_listening) on_listening(context);
    const bool ok = server.listen();
    {
      std::lock_guard lock(servers_mutex);
      servers.erase(&server);
    }
    if (!ok) put_error(error_buffer, error_buffer_size, "server ended with an error");
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    put_error(error_buffer, error_buffer_size, e.what());
    return 1;
  } catch (...) {
    put_error(error_buffer, error_buffer_size, "unknown failure");
    return 1;
  }
}

}  // namespace

extern "C" KESTRUNE_EXPORT int kestrune_server_run(
    const char* app, const char* host, int port, int reload, const char* log_level,
    char* error_buffer, size_t error_buffer_size) {
  (void)reload;
  (void)log_level;
  return run_server(app, host, port, nullptr, nullptr, error_buffer, error_buffer_size);
}

extern "C" KESTRUNE_EXPORT int kestrune_server_run_notify(
    const char* app, const char* host, int port, int reload, const char* log_level,
    kestrune_server_listening_fn on_listening, void* context, char* error_buffer,
    size_t error_buffer_size) {
  (void)reload;
  (void)log_level;
  return run_server(app, host, port, on_listening, context, error_buffer, error_buffer_size);
}

// Replaces the whole list on each call; for each value only its byte length, up to its first NUL,
// is kept.
extern "C" KESTRUNE_EXPORT void kestrune_server_settings(const char* const* names,
                                                         const char* const* values, size_t count) {
  std::lock_guard lock(servers_mutex);
  handed_settings.clear();
  for (size_t i = 0; i < count; ++i) {
    handed_settings.emplace_back(names[i], std::strlen(values[i]));
  }
}

// Stops each running server without waiting; each run_server then returns from listen() on its own
// thread.
extern "C" KESTRUNE_EXPORT void kestrune_server_stop(void) {
  std::lock_guard lock(servers_mutex);
  for (auto* s : servers) s->stop();
}
