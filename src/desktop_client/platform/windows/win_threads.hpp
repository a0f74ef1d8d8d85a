#pragma once

#include <string>

namespace desktop_client::platform::windows_impl {

// Names the calling thread as debuggers and the system's tools show it. Does nothing on
// systems without thread descriptions (before Windows 10 1607).
void name_current_thread(const std::string& name);

// The calling thread's name; empty when it has none or the system cannot tell.
std::string current_thread_name();

}  // namespace desktop_client::platform::windows_impl
