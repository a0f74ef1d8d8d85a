// The Windows facilities for the entry tests: a fake web view whose GUI loop returns at once,
// as when the user closes the window, and nothing else, so no window or tray needs a display.

#include <memory>

#include "desktop_client/platform/fake/fake_webview.hpp"
#include "desktop_client/platform/windows/windows_platform.hpp"

namespace desktop_client::platform::windows {

Facilities make_facilities(const std::vector<std::string>&) {
  Facilities f;
  f.webview = std::make_shared<fake::FakeWebViewFacility>();
  return f;
}

void name_current_thread(const std::string&) {}

}  // namespace desktop_client::platform::windows
