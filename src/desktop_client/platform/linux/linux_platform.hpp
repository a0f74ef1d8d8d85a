#pragma once

#include <string>
#include <vector>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::linux_impl {

// Builds the Linux facilities. A facility that cannot be loaded on this machine (libnotify) is
// left null, announced with its one console line.
// component_lookup_list: folders where the server component is looked up, first first.
Facilities make_facilities(const std::vector<std::string>& component_lookup_list);

// Names the calling thread (as ps and debuggers show it; at most 15 bytes are kept).
void name_current_thread(const std::string& name);

}  // namespace desktop_client::platform::linux_impl
