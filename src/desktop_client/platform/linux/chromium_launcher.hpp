#pragma once

// The DevTools-protocol web view on Linux: a Chromium-based browser started with the protocol
// on descriptors 3 (its input) and 4 (its output), and the GLib main loop as the GUI loop (the
// tray and the folder dialog live on it as with the WebKitGTK engine).

#include <memory>
#include <string>

#include "desktop_client/platform/devtools/browser.hpp"
#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::linux_impl {

// Finds the browser: TALLOWIN_CHROMIUM when set, else chromium, chromium-browser,
// google-chrome-stable or google-chrome on PATH. Launches throw devtools::BrowserUnavailable
// when none is found or it cannot be started.
std::shared_ptr<devtools::BrowserLauncher> make_chromium_launcher();

std::shared_ptr<devtools::GuiHost> make_glib_gui_host();

// The engine chosen by TALLOWIN_WEB_ENGINE: "chromium" gives the DevTools-protocol web view,
// anything else (or nothing) the WebKitGTK one.
std::shared_ptr<WebViewFacility> make_webview_from_environment();

// The WebKitGTK window: linked in, or else the module beside the program; null with a console
// line when the module cannot be loaded.
std::shared_ptr<WebViewFacility> load_webkit_webview();

}  // namespace desktop_client::platform::linux_impl
