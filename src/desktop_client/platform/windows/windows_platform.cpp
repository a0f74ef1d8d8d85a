#include "desktop_client/platform/windows/windows_platform.hpp"

#include "desktop_client/platform/windows/webview_choice.hpp"
#include "desktop_client/platform/windows/win32_facilities.hpp"
#include "desktop_client/platform/windows/win_threads.hpp"
#include "desktop_client/util/console.hpp"

namespace desktop_client::platform::windows {

namespace {

constexpr const char* TOAST_MISSING_LINE = "[Notification] 未安装通知组件，通知将输出到控制台";

}  // namespace

Facilities make_facilities(const std::vector<std::string>& component_lookup_list) {
  // Without a web engine the program cannot run, so this ends the start (naming what was
  // looked for) before anything shows or starts.
  auto webview = windows_impl::choose_webview();
  Facilities f;
  windows_impl::add_win32_facilities(f, component_lookup_list);
  if (!f.toast) console_line(TOAST_MISSING_LINE);
  f.name_thread = name_current_thread;
  f.webview = std::move(webview);
  return f;
}

void name_current_thread(const std::string& name) { windows_impl::name_current_thread(name); }

}  // namespace desktop_client::platform::windows
