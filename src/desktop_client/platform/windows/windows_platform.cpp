#include "desktop_client/platform/windows/windows_platform.hpp"

#include <windows.h>

#include "desktop_client/core/system_tray.hpp"
#include "desktop_client/platform/windows/base/wide.hpp"
#include "desktop_client/util/console.hpp"

namespace desktop_client::platform::windows {

namespace {

constexpr const char* TOAST_MISSING_LINE = "[Notification] 未安装通知组件，通知将输出到控制台";

}  // namespace

Facilities make_facilities(const std::vector<std::string>& component_lookup_list) {
  (void)component_lookup_list;  // no server host on Windows yet
  Facilities f;
  // Toasts, tray, notifier, shell, server host and web view: none yet on Windows. The
  // application runs on with console lines in their place and ends with a clear error when
  // it needs the web view.
  console_line(TOAST_MISSING_LINE);
  console_line(core::TRAY_DISABLED_LINE);
  f.name_thread = name_current_thread;
  return f;
}

void name_current_thread(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on; older systems go without names.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description) set_description(GetCurrentThread(), widen(name).c_str());
}

}  // namespace desktop_client::platform::windows
