#pragma once

// A web-view facility that drives a Chromium-based browser over the DevTools protocol: one
// browser process per program, talking over a pipe (never a TCP port, which any local process
// could use to drive the browser with the user's data), showing one application window.
// Windows may be created before start(); the browser is started by start().

#include <memory>
#include <string>
#include <vector>

#include "desktop_client/platform/bridge_core.hpp"
#include "desktop_client/platform/devtools/browser.hpp"
#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::devtools {

std::shared_ptr<WebViewFacility> make_devtools_webview(std::shared_ptr<BrowserLauncher> launcher,
                                                       std::shared_ptr<GuiHost> host);

// The browser switches for a window and loop options, without the pipe switch.
std::vector<std::string> browser_switches(const WindowOptions& window, const GuiOptions& gui);

// What tests and benchmarks can do with a window of this facility besides the WebWindow
// operations. Call them from a thread other than the loop's, while the window is open; each
// waits at most timeout_seconds (std::runtime_error on time-out or a closed window).
class DevtoolsWindow : public WebWindow {
 public:
  // Runs the body of an async function in the top frame's page world and answers the JSON
  // form of its result (undefined gives null); throws with the script's error text.
  virtual Json run_script(const std::string& body, double timeout_seconds = 10) = 0;
  // The address of the page the top frame has committed to.
  virtual std::string committed_url() const = 0;
  virtual void load(const std::string& url, double timeout_seconds = 10) = 0;
  // Pages the top frame committed so far, the start-up page included.
  virtual int page_loads() const = 0;
  virtual bool is_open() const = 0;
};

// How the facility judges a bridge call (kept apart so its rules can be tested alone).
struct PageState {
  std::string main_frame;     // id of the top frame
  std::string main_loader;    // loader of the document the top frame shows
  std::string inline_loader;  // loader of the inline document this facility opened itself
  std::string committed_url;  // address of that document
};

enum class CallVerdict {
  serve,   // the top frame's document, inline or of an allowed origin
  refuse,  // answer "not allowed"
};

CallVerdict judge_call(const std::string& calling_frame, const PageState& page,
                       const bridge::OriginRule& rule);

}  // namespace desktop_client::platform::devtools
