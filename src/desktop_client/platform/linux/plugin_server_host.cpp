/*
 * Looks for the server component in one folder. A regular file with the library's name is loaded
 * with dlopen and must export the run entry point. The stop, notify and settings entry points are
 * taken when present. When no such file exists it returns false and leaves why untouched; why is
 * set only when a file is there but cannot be loaded or lacks the run symbol.
 */
#include "desktop_client/platform/linux/plugin_server_host.hpp"

#include <dlfcn.h>

#include <filesystem>

#include "desktop_client/server_component_abi.h"

namespace desktop_client::platform::linux_impl {

PluginServerHost::PluginServerHost(std::vector<std::string> lookup_list, std::string library_name)
    : ComponentServerHost(std::move(lookup_list), std::move(library_name)) {}

bool PluginServerHost::open(const std::string& folder, const std::string& library_name, Component* found,
                            std::string* why) {
  std::error_code ec;
  const std::filesystem::path candidate = std::filesystem::path(folder) / library_name;
  // A failed status check (ec set) counts as no file, the same as a folder that does not hold the
  // library.
  if (!std::filesystem::is_regular_file(candidate, ec)) return false;
  void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = ::dlerror();
    *why = error ? error : candidate.string() + ": cannot be loaded";
    return false;
  }
  // Only run is required; without it the library is closed again and the folder yields nothing.
  void* run = ::dlsym(handle, KESTRUNE_SERVER_RUN_SYMBOL);
  if (!run) {
    const char* error = ::dlerror();
    *why = error ? error : candidate.string() + ": no " + KESTRUNE_SERVER_RUN_SYMBOL;
    ::dlclose(handle);
    return false;
  }
  // Kept loaded for the life of the process.
  found->path = candidate.string();
  found->run = run;
  // These three may be null, because dlsym returns null for a symbol the library does not export.
  found->stop = ::dlsym(handle, KESTRUNE_SERVER_STOP_SYMBOL);
  found->run_notify = ::dlsym(handle, KESTRUNE_SERVER_RUN_NOTIFY_SYMBOL);
  found->settings = ::dlsym(handle, KESTRUNE_SERVER_SETTINGS_SYMBOL);
  return true;
}

}  // namespace desktop_client::platform::linux_impl
