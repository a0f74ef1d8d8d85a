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
struct BalloonTimes {
  unsigned short_ms = 7000;
  unsigned long_ms = 25000;
};

// Toasts as balloon notifications. A balloon shows only on a visible notification-area icon:
// while the tray's icon is there (offered below), each toast is a balloon of that icon, which
// keeps its own image, tip and menu; otherwise the facility adds a visible icon of its own
// (the toast icon, the application id as its tip) for as long as the balloon stays, and
// removes it after. The balloon carries the title, the message, the icon file at the size the
// system uses for large icons (none when the file cannot be loaded as an icon), the default
// sound unless turned off, and is taken down after the short or long duration. Shown on the
// calling thread; a hidden window on a thread of the facility's own times the take-down.
// Throws when the notification area refuses the balloon.
std::shared_ptr<ToastFacility> make_balloon_toast(NotifyIconCall call = {}, BalloonTimes times = {});

// The tray's icon, offered to every toast facility of the process: called on the tray's thread
// once its icon was added, and withdrawn before it is deleted. The withdrawal waits for a
// balloon being put on the icon at that moment, so no balloon goes to a deleted icon.
void offer_balloon_icon(HWND window, UINT id);
void withdraw_balloon_icon(HWND window, UINT id);

}  // namespace desktop_client::platform::windows_impl
