#include "desktop_client/platform/windows/windows_platform.hpp"

#include "desktop_client/platform/devtools/devtools_webview.hpp"
#include "desktop_client/platform/windows/chromium_launcher.hpp"
#include "desktop_client/platform/windows/win32_facilities.hpp"
#include "desktop_client/platform/windows/win_threads.hpp"
#include "desktop_client/util/console.hpp"

namespace desktop_client::platform::windows {

namespace {

constexpr const char* TOAST_MISSING_LINE = "[Notification] 未安装通知组件，通知将输出到控制台";

}  // namespace

Facilities make_facilities(const std::vector<std::string>& component_lookup_list) {
  // The main window is the browser's: without one the program cannot run, so this ends the
  // start (naming the places looked at) before anything shows or starts.
  windows_impl::find_browser();
  Facilities f;
  windows_impl::add_win32_facilities(f, component_lookup_list);
  if (!f.toast) console_line(TOAST_MISSING_LINE);
  f.name_thread = name_current_thread;
  f.webview = devtools::make_devtools_webview(windows_impl::make_browser_launcher(),
                                              windows_impl::make_win32_gui_host());
  return f;
}

void name_current_thread(const std::string& name) { windows_impl::name_current_thread(name); }

}  // namespace desktop_client::platform::windows
