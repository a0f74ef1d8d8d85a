#pragma once

#include <memory>
#include <string>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::linux_impl {

inline constexpr const char* APPINDICATOR_LIBRARY = "libayatana-appindicator3.so.1";

// The tray facility on Ayatana AppIndicator with a GtkMenu. The library is loaded at run time,
// so the program also runs where it is not installed: then the result is null.
//
// GTK objects live on the GTK thread (the main thread, whose default main context runs the GUI
// loop): an icon's run() posts the creation of the indicator there and then serves menu
// choices on its own calling thread, so actions run where run() was called. stop() may come
// from any thread, also from inside an action, and removes the indicator. run() must not be
// called on the GTK thread itself: it would wait there for an indicator that thread never gets
// to create.
//
// The indicator shows the image from a PNG file in the user's runtime folder
// ("tallowin-tray-<pid>-<n>.png"), removed when the icon is stopped. Without a status notifier
// host on the session bus the indicator falls back to an invisible status icon; the icon says
// so in one console line and carries on.
std::shared_ptr<TrayFacility> make_appindicator_tray(const std::string& library = APPINDICATOR_LIBRARY);

}  // namespace desktop_client::platform::linux_impl
