/*
 * Fills a Facilities record with the Win32 implementations, one factory per facility. Here only
 * the tray and image pair is announced when missing; the toast check is left to the caller.
 */
#include "desktop_client/platform/windows/win32_facilities.hpp"

#include "desktop_client/core/system_tray.hpp"
#include "desktop_client/platform/windows/balloon_toast.hpp"
#include "desktop_client/platform/windows/directory_notifier.hpp"
#include "desktop_client/platform/windows/dll_server_host.hpp"
#include "desktop_client/platform/windows/explorer_shell.hpp"
#include "desktop_client/platform/windows/notify_icon_tray.hpp"
#include "desktop_client/platform/windows/wic_images.hpp"
#include "desktop_client/util/console.hpp"

namespace desktop_client::platform::windows_impl {

void add_win32_facilities(Facilities& f, const std::vector<std::string>& component_lookup_list) {
  f.toast = make_balloon_toast();
  f.tray = make_notify_icon_tray();
  f.images = make_wic_images();
  // A tray without images, or images without a tray, both give the one tray-disabled line. Neither
  // pointer is reset here.
  if (!f.tray || !f.images) console_line(core::TRAY_DISABLED_LINE);
  f.notifiers = directory_notifier_factory();
  f.shell = make_explorer_shell();
  f.server_host = std::make_shared<DllServerHost>(component_lookup_list);
}

}  // namespace desktop_client::platform::windows_impl
