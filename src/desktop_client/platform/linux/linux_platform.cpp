/*
 * Assembles the Linux facilities in one call. The toast, tray and image facilities are loaded
 * first, and a missing one is announced on the console. The change notifier factory, thread
 * naming, shell, server host and web view are then filled in.
 */
#include "desktop_client/platform/linux/linux_platform.hpp"

#include <pthread.h>

#include "desktop_client/core/system_tray.hpp"
#include "desktop_client/platform/linux/sni_tray.hpp"
#include "desktop_client/platform/linux/cairo_images.hpp"
#include "desktop_client/platform/linux/chromium_launcher.hpp"
#include "desktop_client/platform/linux/inotify_notifier.hpp"
#include "desktop_client/platform/linux/libnotify_toast.hpp"
#include "desktop_client/platform/linux/linux_shell.hpp"
#include "desktop_client/platform/linux/plugin_server_host.hpp"
#include "desktop_client/platform/linux/webkit_webview.hpp"
#include "desktop_client/util/console.hpp"

namespace desktop_client::platform::linux_impl {

Facilities make_facilities(const std::vector<std::string>& component_lookup_list) {
  Facilities f;
  f.toast = make_libnotify_toast();
  if (!f.toast) console_line(TOAST_MISSING_LINE);
  f.tray = make_sni_tray();
  f.images = make_cairo_images();
  // One line is written whether the tray, the image facility or both are missing, and it is
  // written only once even when both are.
  if (!f.tray || !f.images) console_line(core::TRAY_DISABLED_LINE);
  f.notifiers = inotify_notifier_factory();
  f.name_thread = name_current_thread;
  f.shell = make_linux_shell();
  // The server host gets its own copy of the lookup list, since its constructor takes the vector
  // by value.
  f.server_host = std::make_shared<PluginServerHost>(component_lookup_list);
  f.webview = make_webview_from_environment();
  return f;
}

void name_current_thread(const std::string& name) {
  // The kernel keeps 15 bytes and a terminator; a longer name would be refused outright.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace desktop_client::platform::linux_impl
