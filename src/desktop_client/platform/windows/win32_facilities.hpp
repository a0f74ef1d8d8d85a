#pragma once

#include <string>
#include <vector>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::windows_impl {

// Puts the Win32 desktop facilities into f: balloon toasts, the notification-area tray with
// the imaging component's image library, the ReadDirectoryChangesW notifier, explorer as file
// manager and the server component as a DLL on component_lookup_list. A facility that cannot
// be had on this machine stays null and is announced with its one console line.
void add_win32_facilities(Facilities& f, const std::vector<std::string>& component_lookup_list);

}  // namespace desktop_client::platform::windows_impl
