#pragma once

#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <memory>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::windows_impl {

// How the facility reaches the notification area; Shell_NotifyIconW unless a test records.
using NotifyIconCall = std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)>;

// How long a balloon stays before the facility takes it down.
inline constexpr unsigned SHORT_TOAST_MS = 7000;
inline constexpr unsigned LONG_TOAST_MS = 25000;

// Toasts as balloon notifications of a hidden notification-area icon of the facility's own
// (the system's toast manager needs a registered application and a header mingw-w64 lacks).
// The balloon carries the title, the message, the icon file (large user icon; none when the
// file cannot be loaded as an icon), the application id as the icon's tip, the default sound
// unless turned off, and is taken down after the short or long duration. Shown on the calling
// thread; a hidden window on a thread of the facility's own owns the icon. Throws when the
// notification area refuses the balloon.
std::shared_ptr<ToastFacility> make_balloon_toast(NotifyIconCall call = {});

}  // namespace desktop_client::platform::windows_impl
