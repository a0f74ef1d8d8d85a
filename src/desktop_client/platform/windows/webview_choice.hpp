#pragma once

// Which web engine shows the main window on Windows: the system's embedded web view (WebView2)
// when its runtime is installed, else the Chromium-based browser over the DevTools pipe, else a
// failure naming what was looked for. TALLOWIN_WEB_ENGINE=webview2|chromium forces one.

#include <memory>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::windows_impl {

// Says on the console which engine was chosen when it is not the first choice; throws a text
// for the user when no engine can show the window (or the forced one cannot).
std::shared_ptr<WebViewFacility> choose_webview();

}  // namespace desktop_client::platform::windows_impl
