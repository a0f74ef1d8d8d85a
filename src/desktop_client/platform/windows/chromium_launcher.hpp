#pragma once

// The DevTools-protocol web view on Windows: the Chromium-based browser installed on the
// machine (the system browser, else Google Chrome) started with the protocol on two inherited
// pipe handles, and a Win32 message loop as the GUI loop.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_client/platform/devtools/browser.hpp"

namespace desktop_client::platform::windows_impl {

// Where the browser is looked for, in order: TALLOWIN_CHROMIUM; the App Paths of msedge.exe
// and chrome.exe in the registry (machine, then user); the usual installation folders.
std::vector<std::string> browser_candidates();

// The first candidate that is an existing file; throws devtools::BrowserUnavailable naming
// the places looked at when there is none.
std::string find_browser();

// One command line from arguments, quoted so that the C runtime and CommandLineToArgvW give
// the same arguments back.
std::wstring command_line(const std::vector<std::wstring>& args);

std::shared_ptr<devtools::BrowserLauncher> make_browser_launcher();

// The message loop of the thread that runs it; the folder picker is the system's folder dialog.
std::shared_ptr<devtools::GuiHost> make_win32_gui_host();

}  // namespace desktop_client::platform::windows_impl
