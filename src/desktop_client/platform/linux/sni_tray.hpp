#pragma once

#include <memory>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::linux_impl {

// The tray facility as a status-notifier item with its menu, served over the session bus
// (GDBus, a connection of the icon's own): the item (org.kde.StatusNotifierItem at
// /StatusNotifierItem) and its menu (com.canonical.dbusmenu at /MenuBar) are registered with
// the desktop's StatusNotifierWatcher, and again whenever a watcher appears anew.
//
// An icon's run() serves both objects on its calling thread, in a main context of the icon's
// own, so the panel's clicks (Activate and SecondaryActivate run the default entry, menu
// events run their entry) and every computed label run there. A ContextMenu request pops the
// menu up with GTK on the GTK thread (the default main context's); its choices are handed
// back to run()'s thread. stop() may come from any thread, also from inside an action.
//
// The image travels in memory (IconPixmap, several sizes): no file is written. Without a
// watcher, or a watcher without a host, the icon says so in one console line and carries on.
std::shared_ptr<TrayFacility> make_sni_tray();

}  // namespace desktop_client::platform::linux_impl
