#include "desktop_client/platform/linux/linux_platform.hpp"

namespace desktop_client::platform::linux_impl {

Facilities make_facilities() {
  Facilities f;
  return f;
}

}  // namespace desktop_client::platform::linux_impl
