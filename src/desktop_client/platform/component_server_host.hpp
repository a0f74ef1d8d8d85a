#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform {

// Where the server component is looked for: the installation folder first, then the folders
// of KESTRUNE_COMPONENT_PATH (separated by the system's list separator).
std::vector<std::string> component_lookup_list(const std::string& install_dir, char separator);

// The in-process server host's part that is the same on every system: the component is
// looked up on the lookup list (first folder first) on first use and kept loaded for the life
// of the process; its runs are counted so stop() can wait for them. Before each run it hands
// the component the secrets withheld from the process environment (util/secret_env), when
// the component takes them. A system's host only opens the library in a folder and finds the
// entry points.
class ComponentServerHost : public ServerHost {
 public:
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

 protected:
  // A loaded component's entry points; run is always there, the others are optional.
  struct Component {
    std::string path;
    void* run = nullptr;
    void* stop = nullptr;
    void* run_notify = nullptr;
    void* settings = nullptr;
  };

  ComponentServerHost(std::vector<std::string> lookup_list, std::string library_name);

  // Loads library_name from folder into *found (kept loaded). False when it is not there;
  // false with *why set when it is there but does not load or lacks the run entry point.
  virtual bool open(const std::string& folder, const std::string& library_name, Component* found,
                    std::string* why) = 0;

 private:
  bool load();

  std::vector<std::string> lookup_list_;
  std::string library_name_;
  mutable std::mutex mutex_;
  std::condition_variable runs_done_;
  bool loaded_ = false;
  Component component_;
  std::string load_error_;  // why the last candidate that was found did not load
  int running_ = 0;
};

}  // namespace desktop_client::platform
