// The application with the Win32 facilities and an in-memory web view, for app_tray_test:
// the real start-up, tray, watcher and quit sequence without a browser. The server component
// is looked up in the folder of this program, then in TALLOWIN_COMPONENT_DIR.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "desktop_client/app.hpp"
#include "desktop_client/core/config.hpp"
#include "desktop_client/platform/fake/fake_webview.hpp"
#include "desktop_client/platform/windows/win32_facilities.hpp"
#include "desktop_client/platform/windows/win_text.hpp"
#include "desktop_client/platform/windows/win_threads.hpp"
#include "windows_test_support.hpp"

int main() {
  using namespace desktop_client;
  try {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::string root = platform::windows_impl::to_utf8(std::filesystem::path(self).parent_path().wstring());
    core::set_project_root(root);
    platform::Facilities facilities;
    platform::windows_impl::add_win32_facilities(
        facilities, {root, wintest::folder_from_environment("TALLOWIN_COMPONENT_DIR")});
    facilities.name_thread = platform::windows_impl::name_current_thread;
    auto webview = std::make_shared<platform::fake::FakeWebViewFacility>();
    // The GUI loop lasts until the window is destroyed, as a real one would.
    webview->set_on_start([webview](const platform::GuiOptions&) {
      while (!webview->last_window() || !webview->last_window()->destroyed()) ::Sleep(20);
    });
    facilities.webview = webview;
    platform::install_facilities(std::move(facilities));
    auto* app = new KestruneDesktop();
    app->run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "app_child: %s\n", e.what());
  }
  return 1;
}
