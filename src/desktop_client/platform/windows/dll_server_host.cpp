#include "desktop_client/platform/windows/dll_server_host.hpp"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "desktop_client/platform/windows/win_text.hpp"
#include "desktop_client/server_component_abi.h"

namespace desktop_client::platform::windows_impl {

DllServerHost::DllServerHost(std::vector<std::string> lookup_list, std::string library_name)
    : lookup_list_(std::move(lookup_list)), library_name_(std::move(library_name)) {}

bool DllServerHost::load() {
  if (run_fn_) return true;
  for (const std::string& folder : lookup_list_) {
    if (folder.empty()) continue;
    std::string path = folder;
    if (path.back() != '\\' && path.back() != '/') path += '\\';
    path += library_name_;
    const DWORD attributes = ::GetFileAttributesW(to_utf16(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    HMODULE module = ::LoadLibraryExW(to_utf16(path).c_str(), nullptr,
                                      LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!module) {
      load_error_ = path + ": " + system_message(::GetLastError());
      continue;
    }
    void* run = reinterpret_cast<void*>(::GetProcAddress(module, KESTRUNE_SERVER_RUN_SYMBOL));
    if (!run) {
      load_error_ = path + ": no " + KESTRUNE_SERVER_RUN_SYMBOL;
      ::FreeLibrary(module);
      continue;
    }
    // Kept loaded for the life of the process.
    run_fn_ = run;
    stop_fn_ = reinterpret_cast<void*>(::GetProcAddress(module, KESTRUNE_SERVER_STOP_SYMBOL));
    run_notify_fn_ = reinterpret_cast<void*>(::GetProcAddress(module, KESTRUNE_SERVER_RUN_NOTIFY_SYMBOL));
    path_ = path;
    return true;
  }
  return false;
}

bool DllServerHost::available() {
  std::lock_guard lock(mutex_);
  return load();
}

std::string DllServerHost::loaded_path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

bool DllServerHost::reports_listening() {
  std::lock_guard lock(mutex_);
  return load() && run_notify_fn_ != nullptr;
}

void DllServerHost::run(const std::string& app, const std::string& host, int port, bool reload,
                        const std::string& log_level) {
  run_notifying(app, host, port, reload, log_level, nullptr);
}

namespace {

void tell_listening(void* context) {
  const auto* on_listening = static_cast<const std::function<void()>*>(context);
  try {
    (*on_listening)();
  } catch (...) {
    // Must not unwind through the component's C frames.
  }
}

}  // namespace

void DllServerHost::run_notifying(const std::string& app, const std::string& host, int port, bool reload,
                                  const std::string& log_level, const std::function<void()>& on_listening) {
  void* run_fn = nullptr;
  void* run_notify_fn = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!load()) {
      // A component that is there but does not load says why.
      throw std::runtime_error(load_error_.empty()
                                   ? "server component " + library_name_ + " not found"
                                   : "server component " + library_name_ + " cannot be loaded: " + load_error_);
    }
    run_fn = run_fn_;
    run_notify_fn = run_notify_fn_;
    ++running_;
  }
  char error[1024] = {};
  int rc = 0;
  if (on_listening && run_notify_fn) {
    rc = reinterpret_cast<kestrune_server_run_notify_fn>(run_notify_fn)(
        app.c_str(), host.c_str(), port, reload ? 1 : 0, log_level.c_str(), &tell_listening,
        const_cast<std::function<void()>*>(&on_listening), error, sizeof error);
  } else {
    rc = reinterpret_cast<kestrune_server_run_fn>(run_fn)(app.c_str(), host.c_str(), port, reload ? 1 : 0,
                                                           log_level.c_str(), error, sizeof error);
  }
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  runs_done_.notify_all();
  if (rc != 0) {
    error[sizeof error - 1] = '\0';
    throw std::runtime_error(error[0] ? error : "server ended with code " + std::to_string(rc));
  }
}

bool DllServerHost::stop(double timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds));
  std::unique_lock lock(mutex_);
  // Asked again until every run has returned: a server still binding when first asked has
  // not heard it.
  while (running_ > 0) {
    if (stop_fn_) reinterpret_cast<kestrune_server_stop_fn>(stop_fn_)();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    runs_done_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
  return true;
}

}  // namespace desktop_client::platform::windows_impl
