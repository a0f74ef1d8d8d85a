#pragma once

// The web-view facility on the system's embedded web view (WebView2): our own top-level
// window (title, size, minimum size, background colour, icon, DPI-aware) with the web view's
// controller filling its client area, the page bridge window.kestrune, and a Win32 message loop
// as the GUI loop. One window per program; it may be created before start(), which builds it
// on the calling thread and runs the loop there.

#include <memory>

#include "desktop_client/platform/facilities.hpp"
#include "desktop_client/platform/windows/webview2_runtime.hpp"

namespace desktop_client::platform::windows_impl {

std::shared_ptr<WebViewFacility> make_webview2_webview(std::shared_ptr<WebView2Loader> loader);

}  // namespace desktop_client::platform::windows_impl
