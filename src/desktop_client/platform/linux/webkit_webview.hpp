#pragma once

// The Linux web-view facility: GTK 3 windows holding a WebKitGTK 4.1 view, with the page
// bridge window.kestrune. Windows may be created before start(); their widgets are built when
// the GUI loop starts, on the thread that runs it.

#include <memory>
#include <optional>
#include <string>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::linux_impl {

std::shared_ptr<WebViewFacility> make_webkit_webview();

// The program loads this facility as the module libtallowin_webkit.so; this is its entry.
using MakeWebkitModuleFn = void(std::shared_ptr<WebViewFacility>* out);
constexpr const char* kWebkitModuleName = "libtallowin_webkit.so";
constexpr const char* kWebkitModuleEntry = "tallowin_make_webkit_webview";

// What tests and benchmarks can do with a window of this facility besides the WebWindow
// operations. Call these from any thread but the one running the GUI loop: each hands its
// work to the GUI thread and waits at most timeout_seconds (std::runtime_error on time-out,
// and when the window is not on screen).
class WebkitWindow : public WebWindow {
 public:
  // Runs the body of an async function in the top frame's page world and answers the JSON
  // form of its result (a returned promise is awaited; undefined gives null). Throws
  // std::runtime_error carrying the script's error text when it throws or rejects.
  virtual Json run_script(const std::string& body, double timeout_seconds = 10) = 0;

  // The address of the page the view has committed to ("about:blank" for the inline page).
  virtual std::string committed_uri(double timeout_seconds = 10) = 0;

  // Navigates the view.
  virtual void load(const std::string& url) = 0;

  // Adds a script run at document start in the top frame's page world of every page loaded
  // from now on, before the page's own scripts.
  virtual void add_user_script(const std::string& source) = 0;

  // Responds to the most recent open folder dialog: accept with folder as the current
  // folder, or cancel when nullopt. False when no folder dialog is open.
  virtual bool answer_folder_dialog(const std::optional<std::string>& folder,
                                    double timeout_seconds = 10) = 0;

  // Writes a PNG of the visible part of the page.
  virtual void save_snapshot(const std::string& png_path, double timeout_seconds = 10) = 0;

  // The window's title as GTK holds it.
  virtual std::string title(double timeout_seconds = 10) = 0;

  // Pages committed so far (the inline document counts as one).
  virtual int page_loads() const = 0;

  // True from the moment the GUI loop has put the window on screen until it is destroyed.
  virtual bool is_open() const = 0;
};

}  // namespace desktop_client::platform::linux_impl
