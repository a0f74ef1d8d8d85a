#pragma once

// An application object for tests of the page bridge operations: the real settings store,
// folder service and folder watcher on temporary folders, with a scriptable folder picker, a
// recording fake shell and a notifier driven by the test. the home folder points into the temporary folder,
// so "Documents" and "Desktop" lie there too.

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "desktop_client/api_handlers.hpp"
#include "desktop_client/core/config.hpp"
#include "desktop_client/core/file_watcher.hpp"
#include "desktop_client/core/notification.hpp"
#include "desktop_client/core/workspace.hpp"
#include "desktop_client/platform/bridge_core.hpp"
#include "desktop_client/platform/fake/fake_shell.hpp"
#include "support/support.hpp"

namespace bridgetest {

namespace fs = std::filesystem;
using desktop_client::Json;

// Writes a file, creating its folders.
inline void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + testsupport::text(path));
  out << bytes;
}

// Folder picker answering what the test scripted; records every start folder it was given.
class PickerWindow : public desktop_client::platform::WebWindow {
 public:
  void expose(const std::string&, desktop_client::platform::BridgeFunction) override {}
  std::optional<std::vector<std::string>> pick_folder(const std::string& start_folder) override {
    std::lock_guard lock(mutex_);
    starts_.push_back(start_folder);
    return answer_;
  }
  void show() override {}
  void restore() override {}
  void destroy() override {}

  void answer(std::optional<std::vector<std::string>> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<std::string> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> answer_;  // nullopt: the user cancels
  std::vector<std::string> starts_;
};

// Notifier whose events the test delivers itself (on the test's thread).
class ManualNotifier : public desktop_client::platform::ChangeNotifier {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<std::pair<std::shared_ptr<desktop_client::platform::ChangeHandler>, std::string>> handlers;
  };
  explicit ManualNotifier(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void schedule(std::shared_ptr<desktop_client::platform::ChangeHandler> handler, const std::string& folder,
                bool) override {
    std::lock_guard lock(shared_->mutex);
    shared_->handlers.emplace_back(std::move(handler), folder);
  }
  void start() override {}
  void stop() override {
    std::lock_guard lock(shared_->mutex);
    shared_->handlers.clear();
  }
  bool join(double) override { return true; }

 private:
  std::shared_ptr<Shared> shared_;
};

class TestApp : public desktop_client::DesktopAPIHandlers {
 public:
  explicit TestApp(const fs::path& root)
      : root_(root),
        home_(root / "home"),
        home_env_(testsupport::HOME_VARIABLE, testsupport::text(home_)),
        made_(make_folders(root)),
        config_(root / "settings", {root / "install", home_},
                [](const std::string&) { return std::optional<std::string>(); }),
        notification_(nullptr, testsupport::text(root / "install")),
        notifier_state_(std::make_shared<ManualNotifier::Shared>()),
        watcher_(config_, notification_,
                 [state = notifier_state_] { return std::make_unique<ManualNotifier>(state); }),
        fs_api_(home_ / ".kestrune") {
    watcher_.set_ready_timeout(0.5);
  }

  desktop_client::core::ConfigManager& config() override { return config_; }
  desktop_client::core::FileWatcher& file_watcher() override { return watcher_; }
  desktop_client::core::FileSystemAPI& fs_api() override { return fs_api_; }
  desktop_client::platform::WebWindow* window() override { return has_window_ ? &window_ : nullptr; }
  desktop_client::platform::Shell& shell() override { return shell_; }

  PickerWindow& picker() { return window_; }
  desktop_client::platform::fake::FakeShell& recorder() { return shell_; }
  void drop_window() { has_window_ = false; }
  const fs::path& home() const { return home_; }

  // Delivers a creation event for path to every handler the watcher scheduled.
  void deliver_created(const std::string& path) {
    std::vector<std::shared_ptr<desktop_client::platform::ChangeHandler>> handlers;
    {
      std::lock_guard lock(notifier_state_->mutex);
      for (auto& entry : notifier_state_->handlers) handlers.push_back(entry.first);
    }
    for (auto& handler : handlers) handler->on_created({path, false});
  }

  // Calls an operation through the page's calling convention.
  Json call(const std::string& name, const Json& args = Json::array()) {
    return desktop_client::platform::bridge::result_value(bridge_function(name)(args));
  }

 private:
  static bool make_folders(const fs::path& root) {
    fs::create_directories(root / "home");
    fs::create_directories(root / "install");
    return true;
  }

  fs::path root_;
  fs::path home_;
  testsupport::ScopedEnv home_env_;
  bool made_;
  desktop_client::core::ConfigManager config_;
  desktop_client::core::NotificationManager notification_;
  std::shared_ptr<ManualNotifier::Shared> notifier_state_;
  desktop_client::core::FileWatcher watcher_;
  desktop_client::core::FileSystemAPI fs_api_;
  PickerWindow window_;
  desktop_client::platform::fake::FakeShell shell_;
  bool has_window_ = true;
};

}  // namespace bridgetest
