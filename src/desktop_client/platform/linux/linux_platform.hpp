#pragma once

#include <string>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::linux_impl {

// Builds the Linux facilities. Facilities that cannot be loaded on this machine (libnotify,
// AppIndicator) are left null, each announced with its one console line.
Facilities make_facilities();

// Names the calling thread (as ps and debuggers show it; at most 15 bytes are kept).
void name_current_thread(const std::string& name);

}  // namespace desktop_client::platform::linux_impl
