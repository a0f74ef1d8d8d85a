/*
 * Finds the server component library in one folder of the lookup list, loads it, and fills a
 * Component with the entry points it exports. The constructor hands the lookup list and library
 * name to ComponentServerHost, which calls open once per folder. open tells two failures apart:
 * false with why untouched means no such file is in that folder, and false with why set means a
 * file was there but could not be used.
 */
#include "desktop_client/platform/windows/dll_server_host.hpp"

#include <windows.h>

#include "desktop_client/platform/windows/win_text.hpp"
#include "desktop_client/server_component_abi.h"

namespace desktop_client::platform::windows_impl {

DllServerHost::DllServerHost(std::vector<std::string> lookup_list, std::string library_name)
    : ComponentServerHost(std::move(lookup_list), std::move(library_name)) {}

bool DllServerHost::open(const std::string& folder, const std::string& library_name, Component* found,
                         std::string* why) {
  // An empty folder entry never matches; the check must come first, because path.back() needs a
  // non-empty string.
  if (folder.empty()) return false;
  std::string path = folder;
  if (path.back() != '\\' && path.back() != '/') path += '\\';
  path += library_name;
  const DWORD attributes = ::GetFileAttributesW(to_utf16(path).c_str());
  // A missing file, or a folder with that name, counts as not found and sets no message, unlike a
  // load failure.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  HMODULE module = ::LoadLibraryExW(to_utf16(path).c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!module) {
    *why = path + ": " + system_message(::GetLastError());
    return false;
  }
  // Only the run export is required; stop, run_notify and settings stay null when the library
  // lacks them.
  void* run = reinterpret_cast<void*>(::GetProcAddress(module, KESTRUNE_SERVER_RUN_SYMBOL));
  if (!run) {
    *why = path + ": no " + KESTRUNE_SERVER_RUN_SYMBOL;
    ::FreeLibrary(module);
    return false;
  }
  // Kept loaded for the life of the process.
  found->path = path;
  found->run = run;
  found->stop = reinterpret_cast<void*>(::GetProcAddress(module, KESTRUNE_SERVER_STOP_SYMBOL));
  found->run_notify = reinterpret_cast<void*>(::GetProcAddress(module, KESTRUNE_SERVER_RUN_NOTIFY_SYMBOL));
  found->settings = reinterpret_cast<void*>(::GetProcAddress(module, KESTRUNE_SERVER_SETTINGS_SYMBOL));
  return true;
}

}  // namespace desktop_client::platform::windows_impl
