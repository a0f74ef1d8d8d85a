#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform {

// The server component as a shared library on the component lookup list (first folder
// first), loaded on first use and kept loaded for the life of the process. How a library is
// loaded is the system's part (load_library); looking it up, running it and stopping its
// servers are the same everywhere.
class ComponentServerHost : public ServerHost {
 public:
  ComponentServerHost(std::vector<std::string> lookup_list, std::string library_name);

  bool available() override;
  void run(const std::string& app, const std::string& host, int port, bool reload,
           const std::string& log_level) override;

  // Asks the component's servers to end (when it offers that) and waits at most
  // timeout_seconds for the runs in progress to return. True when none is left.
  bool stop(double timeout_seconds);

  // Where the component was loaded from; empty before a successful lookup.
  std::string loaded_path() const;

 protected:
  struct EntryPoints {
    void* run = nullptr;
    void* stop = nullptr;  // optional
  };
  // Loads the library at path (UTF-8) and finds its entry points, keeping it loaded; nullopt
  // with why set when it cannot be loaded or lacks the run entry point.
  virtual std::optional<EntryPoints> load_library(const std::string& path, std::string& why) = 0;

 private:
  bool load();

  std::vector<std::string> lookup_list_;
  std::string library_name_;
  mutable std::mutex mutex_;
  std::condition_variable runs_done_;
  std::optional<EntryPoints> entry_points_;
  std::string path_;
  std::string load_error_;  // why the last candidate that was found did not load
  int running_ = 0;
};

}  // namespace desktop_client::platform
