#pragma once

// Finding the embedded web view's runtime: its loader, WebView2Loader.dll, is loaded at run
// time from the program's own folder (never from the search path), so the program starts and
// falls back to the browser window when the loader or the runtime is missing.

#include <windows.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "WebView2.h"

namespace desktop_client::platform::windows_impl {

// What was checked and why it cannot be used, as one text for the console.
class WebView2Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WebView2Loader {
 public:
  using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  using BrowserVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

  // Loads the loader beside the program; throws WebView2Unavailable naming the file when it
  // is missing or lacks the two functions.
  static std::shared_ptr<WebView2Loader> load();
  ~WebView2Loader();
  WebView2Loader(const WebView2Loader&) = delete;
  WebView2Loader& operator=(const WebView2Loader&) = delete;

  // The installed runtime's version; throws WebView2Unavailable when the loader finds none.
  std::string runtime_version() const;

  // Starts creating an environment whose storage folder is user_data_folder.
  HRESULT create_environment(const std::wstring& user_data_folder,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const;

 private:
  WebView2Loader(HMODULE module, CreateEnvironment create, BrowserVersion version)
      : module_(module), create_(create), version_(version) {}

  HMODULE module_;
  CreateEnvironment create_;
  BrowserVersion version_;
};

// The system's message for a failed HRESULT, with its number.
std::string hresult_text(HRESULT hr);

// The loader's file name, beside the program.
inline constexpr const wchar_t* kWebView2LoaderName = L"WebView2Loader.dll";

}  // namespace desktop_client::platform::windows_impl
