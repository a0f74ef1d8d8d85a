#pragma once

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::linux_impl {

// Builds the Linux facilities. Facilities that cannot be loaded on this machine (libnotify,
// AppIndicator) are left null, each announced with its one console line.
Facilities make_facilities();

}  // namespace desktop_client::platform::linux_impl
