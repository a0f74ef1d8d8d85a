/*
 * Finds a server component library among several folders, runs its server and stops it.
 * component_lookup_list builds the folders to search, and load tries each until one opens, keeping
 * the last reason a folder gave. run_notifying copies the component's function pointers and counts
 * the run under mutex_, then calls the component without holding the lock. stop keeps asking the
 * component to stop until that count reaches zero or time runs out, waking on runs_done_.
 */
#include "desktop_client/platform/component_server_host.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "desktop_client/server_component_abi.h"
#include "desktop_client/util/secret_env.hpp"
#include "desktop_client/util/system.hpp"

namespace desktop_client::platform {

// Empty segments are skipped and install_dir goes first unless already listed. Example: "a::b"
// with ':' gives [install_dir, "a", "b"]. The loop bound start <= size lets the last segment be
// read; afterwards start is size + 1.
std::vector<std::string> component_lookup_list(const std::string& install_dir, char separator) {
  std::vector<std::string> list;
  if (const auto env = util::env_get("KESTRUNE_COMPONENT_PATH")) {
    const std::string& all = *env;
    std::size_t start = 0;
    while (start <= all.size()) {
      std::size_t end = all.find(separator, start);
      if (end == std::string::npos) end = all.size();
      if (end > start) list.push_back(all.substr(start, end - start));
      start = end + 1;
    }
  }
  if (std::find(list.begin(), list.end(), install_dir) == list.end()) {
    list.insert(list.begin(), install_dir);
  }
  return list;
}

ComponentServerHost::ComponentServerHost(std::vector<std::string> lookup_list, std::string library_name)
    : lookup_list_(std::move(lookup_list)), library_name_(std::move(library_name)) {}

// Callers hold mutex_. A loaded component stays loaded, while a failed search is repeated on every
// call. A folder that fails without a reason leaves the earlier load_error_ in place.
bool ComponentServerHost::load() {
  if (loaded_) return true;
  for (const std::string& folder : lookup_list_) {
    Component found;
    std::string why;
    if (open(folder, library_name_, &found, &why)) {
      component_ = std::move(found);
      loaded_ = true;
      return true;
    }
    if (!why.empty()) load_error_ = std::move(why);
  }
  return false;
}

bool ComponentServerHost::available() {
  std::lock_guard lock(mutex_);
  return load();
}

std::string ComponentServerHost::loaded_path() const {
  std::lock_guard lock(mutex_);
  return component_.path;
}

bool ComponentServerHost::reports_listening() {
  std::lock_guard lock(mutex_);
  return load() && component_.run_notify != nullptr;
}

void ComponentServerHost::run(const std::string& app, const std::string& host, int port, bool reload,
                              const std::string& log_level) {
  run_notifying(app, host, port, reload, log_level, nullptr);
}

namespace {

void hand_over_settings(void* settings_fn) {
  if (settings_fn == nullptr) return;
  const util::Settings settings = util::withheld_secrets();
  // names and values are parallel arrays pointing into settings, which lives until the call
  // returns.
  std::vector<const char*> names, values;
  for (const auto& [name, value] : settings) {
    names.push_back(name.c_str());
    values.push_back(value.c_str());
  }
  reinterpret_cast<kestrune_server_settings_fn>(settings_fn)(names.data(), values.data(), names.size());
}

void tell_listening(void* context) {
  // context is the address of run_notifying's on_listening, valid while the component's run call
  // lasts.
  const auto* on_listening = static_cast<const std::function<void()>*>(context);
  try {
    (*on_listening)();
  } catch (...) {
    // Must not unwind through the component's C frames.
  }
}

}  // namespace

void ComponentServerHost::run_notifying(const std::string& app, const std::string& host, int port,
                                        bool reload, const std::string& log_level,
                                        const std::function<void()>& on_listening) {
  void* run_fn = nullptr;
  void* run_notify_fn = nullptr;
  void* settings_fn = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!load()) {
      // A component that is there but does not load says why.
      throw std::runtime_error(load_error_.empty()
                                   ? "server component " + library_name_ + " not found"
                                   : "server component " + library_name_ + " cannot be loaded: " + load_error_);
    }
    run_fn = component_.run;
    run_notify_fn = component_.run_notify;
    settings_fn = component_.settings;
    // running_ is counted before the lock is released, so a stop that comes while this run starts
    // up still waits for it.
    ++running_;
  }
  // Called without mutex_, so stop and the other methods can take the lock while the server runs.
  hand_over_settings(settings_fn);
  char error[1024] = {};
  int rc = 0;
  // The callback is only called when the component exports run_notify; otherwise on_listening is
  // never called.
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
  // Notified after unlocking, so a woken stop can take the lock at once.
  runs_done_.notify_all();
  if (rc != 0) {
    // Ends the buffer even if the component filled every byte without a terminator.
    error[sizeof error - 1] = '\0';
    throw std::runtime_error(error[0] ? error : "server ended with code " + std::to_string(rc));
  }
}

// Returns true at once when no run is going. Example: timeout 0.12 s with a run that never returns
// asks stop at 0, 50, 100 and 120 ms, then returns false.
bool ComponentServerHost::stop(double timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds));
  std::unique_lock lock(mutex_);
  // Asked again until every run has returned: a server still binding when first asked has
  // not heard it.
  while (running_ > 0) {
    if (component_.stop) reinterpret_cast<kestrune_server_stop_fn>(component_.stop)();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    runs_done_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
  return true;
}

}  // namespace desktop_client::platform
