#include "desktop_client/platform/windows/dll_server_host.hpp"

#include <windows.h>

#include "desktop_client/platform/windows/win_text.hpp"
#include "desktop_client/server_component_abi.h"

namespace desktop_client::platform::windows_impl {

std::optional<ComponentServerHost::EntryPoints> DllServerHost::load_library(const std::string& path,
                                                                            std::string& why) {
  HMODULE module = ::LoadLibraryExW(to_utf16(path).c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!module) {
    why = path + ": " + system_message(::GetLastError());
    return std::nullopt;
  }
  EntryPoints entry;
  entry.run = reinterpret_cast<void*>(::GetProcAddress(module, KESTRUNE_SERVER_RUN_SYMBOL));
  if (!entry.run) {
    why = path + ": no " + KESTRUNE_SERVER_RUN_SYMBOL;
    ::FreeLibrary(module);
    return std::nullopt;
  }
  entry.stop = reinterpret_cast<void*>(::GetProcAddress(module, KESTRUNE_SERVER_STOP_SYMBOL));
  return entry;  // kept loaded for the life of the process
}

}  // namespace desktop_client::platform::windows_impl
