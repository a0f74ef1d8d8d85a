#pragma once

#include <string>
#include <vector>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::windows {

// Builds the Windows facilities. Facilities that are not available on this machine are left
// null, each announced with its console line.
// component_lookup_list: folders where the server component is looked up, first first.
Facilities make_facilities(const std::vector<std::string>& component_lookup_list);

// Names the calling thread (as debuggers show it).
void name_current_thread(const std::string& name);

}  // namespace desktop_client::platform::windows
