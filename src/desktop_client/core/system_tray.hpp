#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::core {

inline constexpr const char* TRAY_ICON_NAME = "Kestrune";
inline constexpr const char* TRAY_TOOLTIP = "Tallowin - 研发费用合规助手";
inline constexpr const char* TRAY_THREAD_NAME = "system-tray";
// Written once by the entry at start-up when HAS_TRAY_SUPPORT() is false.
inline constexpr const char* TRAY_DISABLED_LINE = "[SystemTray] 未安装托盘组件或图像库，托盘已禁用";

// True when the process facilities hold both the tray facility and the image library; settled
// once at start-up when the entry installs the facilities.
bool HAS_TRAY_SUPPORT();

// What the tray needs from outside. A null tray or images means no tray support.
struct TrayServices {
  std::shared_ptr<platform::TrayFacility> tray;
  std::shared_ptr<platform::ImageLibrary> images;
  std::string install_dir;  // installation folder: where the image files are looked up
  std::function<void(const std::string& name)> name_thread;  // may be empty
};

class SystemTray {
 public:
  using Callback = std::function<void()>;
  using ToggleCallback = std::function<void(bool enabled)>;

  // Process facilities and PROJECT_ROOT().
  explicit SystemTray(Callback on_show_window = {}, Callback on_quit = {},
                      ToggleCallback on_toggle_watch = {}, Callback on_settings = {});
  explicit SystemTray(TrayServices services, Callback on_show_window = {}, Callback on_quit = {},
                      ToggleCallback on_toggle_watch = {}, Callback on_settings = {});
  // Stops the loop quietly so no further action reaches a destroyed tray.
  ~SystemTray();
  SystemTray(const SystemTray&) = delete;
  SystemTray& operator=(const SystemTray&) = delete;

  // Builds the icon and runs its loop on a detached thread named "system-tray".
  void start_async();
  // Builds the icon and runs its loop on the calling thread until stopped.
  void start();
  // Ends the loop when it runs (from any thread, without waiting); otherwise does nothing.
  void stop();

 private:
  // Steps shared by both starts: the icon, now running; null without tray support.
  std::shared_ptr<platform::TrayIcon> prepare();
  platform::Image create_icon_image();
  std::vector<platform::TrayMenuEntry> create_menu();
  std::string watch_label() const;

  void on_show_window();
  void on_toggle_watch();
  void on_settings();
  void on_quit_clicked();

  const Callback on_show_window_;
  const Callback on_quit_;
  const ToggleCallback on_toggle_watch_;
  const Callback on_settings_;
  const TrayServices services_;

  mutable std::mutex mutex_;  // guards icon_ and running_, so one stop() wins
  std::shared_ptr<platform::TrayIcon> icon_;
  bool running_ = false;
  // Changed only on the tray thread; atomic because a facility may build labels elsewhere.
  std::atomic<bool> watch_enabled_{true};
};

}  // namespace desktop_client::core
