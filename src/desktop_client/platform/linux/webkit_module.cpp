// Entry of the WebKitGTK window when the program loads it as a module.
#include "desktop_client/platform/linux/webkit_webview.hpp"

extern "C" __attribute__((visibility("default"))) void tallowin_make_webkit_webview(
    std::shared_ptr<desktop_client::platform::WebViewFacility>* out);

extern "C" void tallowin_make_webkit_webview(
    std::shared_ptr<desktop_client::platform::WebViewFacility>* out) {
  *out = desktop_client::platform::linux_impl::make_webkit_webview();
}
