#pragma once

#include <memory>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::linux_impl {

// Reveals paths through the file manager's freedesktop interface on the session bus
// (org.freedesktop.FileManager1.ShowItems); where no file manager offers it, starts
// "xdg-open" on the parent folder, with its arguments as a vector. The user folders are the
// XDG ones.
std::shared_ptr<Shell> make_linux_shell();

}  // namespace desktop_client::platform::linux_impl
