#include "desktop_client/platform/component_server_host.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "desktop_client/server_component_abi.h"
#include "desktop_client/util/files.hpp"

namespace desktop_client::platform {

ComponentServerHost::ComponentServerHost(std::vector<std::string> lookup_list, std::string library_name)
    : lookup_list_(std::move(lookup_list)), library_name_(std::move(library_name)) {}

bool ComponentServerHost::load() {
  if (entry_points_) return true;
  for (const std::string& folder : lookup_list_) {
    std::error_code ec;
    const std::filesystem::path candidate = util::path_from(folder) / util::path_from(library_name_);
    if (!std::filesystem::is_regular_file(candidate, ec)) continue;
    const std::string path = util::path_text(candidate);
    std::string why;
    std::optional<EntryPoints> loaded = load_library(path, why);
    if (!loaded || !loaded->run) {
      load_error_ = why.empty() ? path + ": cannot be loaded" : why;
      continue;
    }
    entry_points_ = loaded;
    path_ = path;
    return true;
  }
  return false;
}

bool ComponentServerHost::available() {
  std::lock_guard lock(mutex_);
  return load();
}

std::string ComponentServerHost::loaded_path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

void ComponentServerHost::run(const std::string& app, const std::string& host, int port, bool reload,
                              const std::string& log_level) {
  kestrune_server_run_fn run_fn = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!load()) {
      // A component that is there but does not load says why.
      throw std::runtime_error(load_error_.empty()
                                   ? "server component " + library_name_ + " not found"
                                   : "server component " + library_name_ + " cannot be loaded: " + load_error_);
    }
    run_fn = reinterpret_cast<kestrune_server_run_fn>(entry_points_->run);
    ++running_;
  }
  char error[1024] = {};
  const int rc = run_fn(app.c_str(), host.c_str(), port, reload ? 1 : 0, log_level.c_str(), error, sizeof error);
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

bool ComponentServerHost::stop(double timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds));
  std::unique_lock lock(mutex_);
  // Asked again until every run has returned: a server still binding when first asked has
  // not heard it.
  while (running_ > 0) {
    if (entry_points_ && entry_points_->stop) reinterpret_cast<kestrune_server_stop_fn>(entry_points_->stop)();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    runs_done_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
  return true;
}

}  // namespace desktop_client::platform
