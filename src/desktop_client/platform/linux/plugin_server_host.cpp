#include "desktop_client/platform/linux/plugin_server_host.hpp"

#include <dlfcn.h>

#include "desktop_client/server_component_abi.h"

namespace desktop_client::platform::linux_impl {

std::optional<ComponentServerHost::EntryPoints> PluginServerHost::load_library(const std::string& path,
                                                                               std::string& why) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = ::dlerror();
    why = error ? error : path + ": cannot be loaded";
    return std::nullopt;
  }
  EntryPoints entry;
  entry.run = ::dlsym(handle, KESTRUNE_SERVER_RUN_SYMBOL);
  if (!entry.run) {
    const char* error = ::dlerror();
    why = error ? error : path + ": no " + KESTRUNE_SERVER_RUN_SYMBOL;
    ::dlclose(handle);
    return std::nullopt;
  }
  entry.stop = ::dlsym(handle, KESTRUNE_SERVER_STOP_SYMBOL);
  return entry;  // kept loaded for the life of the process
}

}  // namespace desktop_client::platform::linux_impl
