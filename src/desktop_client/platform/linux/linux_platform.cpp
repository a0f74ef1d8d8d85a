#include "desktop_client/platform/linux/linux_platform.hpp"

#include "desktop_client/platform/linux/inotify_notifier.hpp"

namespace desktop_client::platform::linux_impl {

Facilities make_facilities() {
  Facilities f;
  f.notifiers = inotify_notifier_factory();
  return f;
}

}  // namespace desktop_client::platform::linux_impl
