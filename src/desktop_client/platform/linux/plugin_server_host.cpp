#include "desktop_client/platform/linux/plugin_server_host.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "desktop_client/server_component_abi.h"

namespace desktop_client::platform::linux_impl {

PluginServerHost::PluginServerHost(std::vector<std::string> lookup_list, std::string library_name)
    : lookup_list_(std::move(lookup_list)), library_name_(std::move(library_name)) {}

bool PluginServerHost::load() {
  if (handle_) return true;
  for (const std::string& folder : lookup_list_) {
    std::error_code ec;
    const std::filesystem::path candidate = std::filesystem::path(folder) / library_name_;
    if (!std::filesystem::is_regular_file(candidate, ec)) continue;
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      load_error_ = why ? why : candidate.string() + ": cannot be loaded";
      continue;
    }
    void* run = ::dlsym(handle, KESTRUNE_SERVER_RUN_SYMBOL);
    if (!run) {
      const char* why = ::dlerror();
      load_error_ = why ? why : candidate.string() + ": no " + KESTRUNE_SERVER_RUN_SYMBOL;
      ::dlclose(handle);
      continue;
    }
    handle_ = handle;
    run_fn_ = run;
    stop_fn_ = ::dlsym(handle, KESTRUNE_SERVER_STOP_SYMBOL);
    run_notify_fn_ = ::dlsym(handle, KESTRUNE_SERVER_RUN_NOTIFY_SYMBOL);
    path_ = candidate.string();
    return true;
  }
  return false;
}

bool PluginServerHost::available() {
  std::lock_guard lock(mutex_);
  return load();
}

std::string PluginServerHost::loaded_path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

bool PluginServerHost::reports_listening() {
  std::lock_guard lock(mutex_);
  return load() && run_notify_fn_ != nullptr;
}

void PluginServerHost::run(const std::string& app, const std::string& host, int port, bool reload,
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

void PluginServerHost::run_notifying(const std::string& app, const std::string& host, int port,
                                     bool reload, const std::string& log_level,
                                     const std::function<void()>& on_listening) {
  void* run_fn = nullptr;
  void* run_notify_fn = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!load()) {
      // A component that is there but does not load says why.
      throw std::runtime_error(load_error_.empty()
                                   ? "server component " + library_name_ + " not found"
                                   : "server component " + library_name_ +
                                         " cannot be loaded: " + load_error_);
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
    rc = reinterpret_cast<kestrune_server_run_fn>(run_fn)(app.c_str(), host.c_str(), port,
                                                           reload ? 1 : 0, log_level.c_str(), error,
                                                           sizeof error);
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

bool PluginServerHost::stop(double timeout_seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() +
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

}  // namespace desktop_client::platform::linux_impl
