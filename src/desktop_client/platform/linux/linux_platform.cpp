#include "desktop_client/platform/linux/linux_platform.hpp"

#include <pthread.h>

#include "desktop_client/core/system_tray.hpp"
#include "desktop_client/platform/linux/appindicator_tray.hpp"
#include "desktop_client/platform/linux/cairo_images.hpp"
#include "desktop_client/util/console.hpp"

namespace desktop_client::platform::linux_impl {

Facilities make_facilities() {
  Facilities f;
  f.tray = make_appindicator_tray();
  f.images = make_cairo_images();
  if (!f.tray || !f.images) console_line(core::TRAY_DISABLED_LINE);
  f.name_thread = name_current_thread;
  return f;
}

void name_current_thread(const std::string& name) {
  // The kernel keeps 15 bytes and a terminator; a longer name would be refused outright.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace desktop_client::platform::linux_impl
