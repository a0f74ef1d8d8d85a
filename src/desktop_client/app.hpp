#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop_client/api_handlers.hpp"
#include "desktop_client/backend.hpp"
#include "desktop_client/core/config.hpp"
#include "desktop_client/core/file_watcher.hpp"
#include "desktop_client/core/notification.hpp"
#include "desktop_client/core/system_tray.hpp"
#include "desktop_client/core/workspace.hpp"
#include "desktop_client/platform/facilities.hpp"
#include "desktop_client/util/json.hpp"
#include "desktop_client/version.hpp"

namespace desktop_client {

inline constexpr const char* WINDOW_TITLE = "Tallowin | Kestrune 研发费用合规助手";

// The application object: owns the start-up sequence, the main window, the tray callbacks and
// the quit sequence. The page bridge operations are its inherited methods.
class KestruneDesktop : public DesktopAPIHandlers {
 public:
  // Process-wide services and the installed facilities.
  KestruneDesktop();
  // Explicit parts, for tests.
  KestruneDesktop(core::ConfigManager& config, core::NotificationManager& notification,
                  core::FileWatcher& file_watcher, std::unique_ptr<core::FileSystemAPI> fs_api,
                  platform::Facilities facilities, std::string install_dir);

  // The whole start-up; ends the process through on_quit().
  [[noreturn]] void run();

  bool start_backend();
  void create_window();
  void start_system_tray();
  static std::optional<std::string> resolve_icon(const std::string& install_dir);
  Json check_backend_health();

  // Tray callbacks (run on the tray thread).
  void on_show_window();
  void on_settings();
  void on_toggle_watch(bool enabled);
  // The quit sequence; ends the process with exit code 0.
  [[noreturn]] void on_quit();

  void safe_print(const std::string& text);

  bool backend_ready() const { return backend_.backend_ready(); }
  std::shared_ptr<platform::WebWindow> main_window() const;

 protected:
  core::ConfigManager& config() override { return config_; }
  core::FileWatcher& file_watcher() override { return file_watcher_; }
  core::FileSystemAPI& fs_api() override { return *fs_api_; }
  platform::WebWindow* window() override;
  platform::Shell& shell() override;

 private:
  // The process-wide services, made in this order: the settings store reads or writes
  // "config.json" before anything else looks at the settings, and the folder service reads
  // "workspaces.json" last. (Arguments of one call would be evaluated in any order.)
  struct ProcessParts {
    core::ConfigManager& config = core::get_config();
    core::NotificationManager& notification = core::get_notification();
    core::FileWatcher& file_watcher = core::get_file_watcher();
    std::unique_ptr<core::FileSystemAPI> fs_api = std::make_unique<core::FileSystemAPI>();
  };
  explicit KestruneDesktop(ProcessParts parts);

  core::ConfigManager& config_;
  core::NotificationManager& notification_;
  core::FileWatcher& file_watcher_;
  std::shared_ptr<core::SystemTray> system_tray_;
  std::unique_ptr<core::FileSystemAPI> fs_api_;
  std::shared_ptr<platform::WebWindow> window_;
  mutable std::mutex members_mutex_;  // system_tray_ and window_ are read from other threads
  platform::Facilities facilities_;
  std::string install_dir_;
  BackendConnection backend_;
};

}  // namespace desktop_client
