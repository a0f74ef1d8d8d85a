#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::windows_impl {

// The server component as a DLL on the component lookup list (first folder first), loaded by
// its full path (the DLLs it needs are looked up in its own folder first) on first use and
// kept loaded for the life of the process.
class DllServerHost : public ServerHost {
 public:
  static constexpr const char* LIBRARY_NAME = "kestrune_server.dll";

  explicit DllServerHost(std::vector<std::string> lookup_list, std::string library_name = LIBRARY_NAME);

  bool available() override;
  void run(const std::string& app, const std::string& host, int port, bool reload,
           const std::string& log_level) override;
  // True when the component offers the entry point that tells when it listens.
  bool reports_listening() override;
  void run_notifying(const std::string& app, const std::string& host, int port, bool reload,
                     const std::string& log_level,
                     const std::function<void()>& on_listening) override;

  // Asks the component's servers to end (when it offers that) and waits at most
  // timeout_seconds for the runs in progress to return. True when none is left.
  bool stop(double timeout_seconds);

  // Where the component was loaded from; empty before a successful lookup.
  std::string loaded_path() const;

 private:
  bool load();

  std::vector<std::string> lookup_list_;
  std::string library_name_;
  mutable std::mutex mutex_;
  std::condition_variable runs_done_;
  void* run_fn_ = nullptr;
  void* stop_fn_ = nullptr;
  void* run_notify_fn_ = nullptr;  // optional
  std::string path_;
  std::string load_error_;  // why the last candidate that was found did not load
  int running_ = 0;
};

}  // namespace desktop_client::platform::windows_impl
