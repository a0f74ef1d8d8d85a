#include "desktop_client/platform/linux/linux_platform.hpp"

#include "desktop_client/platform/linux/inotify_notifier.hpp"
#include "desktop_client/platform/linux/libnotify_toast.hpp"
#include "desktop_client/platform/linux/linux_shell.hpp"
#include "desktop_client/util/console.hpp"

namespace desktop_client::platform::linux_impl {

Facilities make_facilities(const std::vector<std::string>& component_lookup_list) {
  (void)component_lookup_list;
  Facilities f;
  f.toast = make_libnotify_toast();
  if (!f.toast) console_line(TOAST_MISSING_LINE);
  f.notifiers = inotify_notifier_factory();
  f.shell = make_linux_shell();
  return f;
}

}  // namespace desktop_client::platform::linux_impl
