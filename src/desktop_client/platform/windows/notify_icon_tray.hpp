#pragma once

#include <memory>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::windows_impl {

// Window class of the tray's hidden window (one per icon; its title is the icon's name).
inline constexpr const wchar_t* TRAY_WINDOW_CLASS = L"TallowinTrayWindow";

// The tray facility on the notification area (Shell_NotifyIconW, version 4). An icon's run()
// makes a hidden window on the calling thread, adds the icon and pumps that thread's messages
// until stop(): menu actions run on that thread. A click on the icon (select) runs the default
// entry, the context-menu request opens the menu, whose labels are computed on creation and on
// every update_menu(). stop() may come from any thread, also from inside an action, and does
// not wait. The icon is added again when the taskbar is recreated.
std::shared_ptr<TrayFacility> make_notify_icon_tray();

}  // namespace desktop_client::platform::windows_impl
