/*
 * Picks the engine that shows the main window from the TALLOWIN_WEB_ENGINE value and from whether
 * WebView2 can be loaded. Unless "chromium" is forced, it tries the embedded WebView2 view first.
 * When that fails and nothing was forced, it falls back to a browser window driven through the
 * DevTools facility. embedded_web_view hands back the WebView2 failure text through its string
 * argument, so the text can appear in the console notice and in any final error.
 */
#include "desktop_client/platform/windows/webview_choice.hpp"

#include <stdexcept>
#include <string>

#include "desktop_client/platform/devtools/devtools_webview.hpp"
#include "desktop_client/platform/windows/chromium_launcher.hpp"
#include "desktop_client/util/console.hpp"
#include "desktop_client/util/system.hpp"
#if TALLOWIN_WEBVIEW2
#include "desktop_client/platform/windows/webview2_runtime.hpp"
#include "desktop_client/platform/windows/webview2_webview.hpp"
#endif

namespace desktop_client::platform::windows_impl {

namespace {

std::shared_ptr<WebViewFacility> browser_window() {
  // Names the places looked at when there is no browser.
  find_browser();
  return devtools::make_devtools_webview(make_browser_launcher(), make_win32_gui_host());
}

// The embedded web view, or the reason it cannot be had.
std::shared_ptr<WebViewFacility> embedded_web_view(std::string& why_not) {
#if TALLOWIN_WEBVIEW2
  try {
    auto loader = WebView2Loader::load();
    // The returned version is unused. The call sits inside the try so that any WebView2Unavailable
    // it throws leads to the fallback rather than to a view built on a runtime that cannot answer.
    loader->runtime_version();
    return make_webview2_webview(std::move(loader));
  } catch (const WebView2Unavailable& e) {
    why_not = e.what();
  }
#else
  why_not = "this build of the program has no WebView2 support";
#endif
  return nullptr;
}

}  // namespace

std::shared_ptr<WebViewFacility> choose_webview() {
  const std::string engine = util::env_get("TALLOWIN_WEB_ENGINE").value_or("");
  if (engine == "chromium") return browser_window();
  // An empty or unset value means no preference. Any other value but the two names is rejected
  // before anything loads, and the match is exact, so "WebView2" throws.
  if (!engine.empty() && engine != "webview2") {
    throw std::runtime_error("TALLOWIN_WEB_ENGINE names no web engine of this program: " + engine +
                             " (webview2 or chromium)");
  }
  std::string why_not;
  if (auto facility = embedded_web_view(why_not)) return facility;
  // A forced webview2 gets no fallback; the user sees why it failed instead of a different window.
  if (engine == "webview2") throw std::runtime_error("the WebView2 web view cannot be used: " + why_not);
  console_line("[Window] 未找到可用的 WebView2 运行时（" + why_not + "），改用浏览器窗口");
  // If the browser cannot be found either, the error carries both reasons.
  try {
    return browser_window();
  } catch (const std::exception& e) {
    throw std::runtime_error("no web engine to show the main window: no WebView2 runtime (" + why_not +
                             ") and " + e.what());
  }
}

}  // namespace desktop_client::platform::windows_impl
