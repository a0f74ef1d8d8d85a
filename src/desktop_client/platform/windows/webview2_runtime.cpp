/*
 * Loads the WebView2 loader library from the executable's own folder and wraps its two entry
 * points: one reports the installed runtime's version, and one starts creating an environment.
 * Failures become WebView2Unavailable with a readable reason. hresult_text formats an HRESULT as
 * the system message followed by its hexadecimal code.
 */
#include "desktop_client/platform/windows/webview2_runtime.hpp"

#include <cstdio>
#include <filesystem>

#include "desktop_client/platform/windows/win_text.hpp"
#include "desktop_client/util/system.hpp"

namespace desktop_client::platform::windows_impl {

std::string hresult_text(HRESULT hr) {
  char code[16];
  // Always eight hex digits, e.g. E_FAIL prints as 0x80004005.
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return system_message(static_cast<unsigned long>(hr)) + " (" + code + ")";
}

std::shared_ptr<WebView2Loader> WebView2Loader::load() {
  const std::filesystem::path file = util::executable_path().parent_path() / kWebView2LoaderName;
  // The full path and no search: a loader planted elsewhere on the search path is never used.
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    throw WebView2Unavailable("cannot load " + to_utf8(file.wstring()) + ": " +
                              system_message(GetLastError()));
  }
  auto create = reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  auto version = reinterpret_cast<BrowserVersion>(
      reinterpret_cast<void*>(GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  // Both functions are required. The module is released before throwing, so an unusable loader
  // does not stay loaded.
  if (create == nullptr || version == nullptr) {
    FreeLibrary(module);
    throw WebView2Unavailable(to_utf8(file.wstring()) + " lacks the loader's functions");
  }
  return std::shared_ptr<WebView2Loader>(new WebView2Loader(module, create, version));
}

// The library stays loaded for as long as any shared owner of the loader lives, which keeps the
// function pointers valid.
WebView2Loader::~WebView2Loader() { FreeLibrary(module_); }

std::string WebView2Loader::runtime_version() const {
  LPWSTR text = nullptr;
  const HRESULT hr = version_(nullptr, &text);
  // A failed call, a missing string or an empty string all mean no runtime. The COM-allocated
  // string is freed on both paths.
  if (FAILED(hr) || text == nullptr || *text == L'\0') {
    if (text != nullptr) CoTaskMemFree(text);
    throw WebView2Unavailable("no WebView2 runtime installed" +
                              (FAILED(hr) ? ": " + hresult_text(hr) : std::string()));
  }
  std::string version = to_utf8(text);
  CoTaskMemFree(text);
  return version;
}

HRESULT WebView2Loader::create_environment(
    const std::wstring& user_data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const {
  // An empty folder is passed as null, so the runtime chooses the storage folder.
  return create_(nullptr, user_data_folder.empty() ? nullptr : user_data_folder.c_str(), nullptr, done);
}

}  // namespace desktop_client::platform::windows_impl
