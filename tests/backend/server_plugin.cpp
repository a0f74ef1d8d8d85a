// The reference back end as the client's server component (see server_component_abi.h).
// Files for /files/ come from the folder named by KESTRUNE_BACKEND_DATA, when set.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <string>

#include "desktop_client/server_component_abi.h"
#include "reference_backend.hpp"

#ifdef _WIN32
#define KESTRUNE_EXPORT __declspec(dllexport)
#else
#define KESTRUNE_EXPORT __attribute__((visibility("default")))
#endif

namespace {

std::mutex servers_mutex;
std::set<reference_backend::Server*> servers;

void put_error(char* buffer, size_t size, const std::string& text) {
  if (!buffer || size == 0) return;
  const size_t n = std::min(size - 1, text.size());
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace

extern "C" KESTRUNE_EXPORT int kestrune_server_run(
    const char* app, const char* host, int port, int reload, const char* log_level,
    char* error_buffer, size_t error_buffer_size) {
  (void)reload;
  (void)log_level;
  try {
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
    options.host = host ? host : "127.0.0.1";
    options.port = port;
    if (const char* data = std::getenv("KESTRUNE_BACKEND_DATA")) options.data_dir = data;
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

extern "C" KESTRUNE_EXPORT void kestrune_server_stop(void) {
  std::lock_guard lock(servers_mutex);
  for (auto* s : servers) s->stop();
}
