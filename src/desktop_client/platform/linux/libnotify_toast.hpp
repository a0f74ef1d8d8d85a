#pragma once

#include <memory>
#include <string>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::linux_impl {

// The one start-up line written when no toast facility could be loaded.
inline constexpr const char* TOAST_MISSING_LINE = "[Notification] 未安装通知组件，通知将输出到控制台";

// Desktop notifications through libnotify, loaded at run time so the program still runs where
// it is not installed: null when the library cannot be loaded or initialised. app_name is
// registered once with the library. Each show() blocks the calling thread until the
// notification daemon has answered (D-Bus time-out: 25 s) and throws std::runtime_error with
// the daemon's or the bus's message when the toast could not be shown.
std::shared_ptr<ToastFacility> make_libnotify_toast(const std::string& app_name = "Kestrune Desktop",
                                                    const std::string& library = "libnotify.so.4");

}  // namespace desktop_client::platform::linux_impl
