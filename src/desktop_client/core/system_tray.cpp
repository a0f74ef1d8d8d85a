/*
 * Builds a tray icon with a six-entry menu and runs its event loop, either on the calling thread
 * (start) or on a detached thread (start_async); both go through prepare, which records the icon
 * and marks it running. Menu actions forward to the callbacks given at construction, each skipped
 * when empty. mutex_ guards icon_ and running_, so stop, the destructor and the quit entry end the
 * loop at most once between them. The watch entry flips an atomic flag, tells its callback and
 * redraws the menu so the label's mark follows.
 */
#include "desktop_client/core/system_tray.hpp"

#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop_client/core/config.hpp"
#include "desktop_client/util/console.hpp"
#include "desktop_client/util/files.hpp"

namespace desktop_client::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* WATCH_LABEL = "文件监控";
constexpr platform::Rgba TRANSPARENT{0, 0, 0, 0};
constexpr platform::Rgba DISC_COLOUR{0x10, 0xB9, 0x81, 0xFF};  // #10B981
constexpr platform::Rgba WHITE{0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

// Checks the process-wide facilities, while prepare checks the pair held in services_, which the
// services constructor may have filled differently.
bool HAS_TRAY_SUPPORT() {
  const platform::Facilities& facilities = platform::process_facilities();
  return facilities.tray != nullptr && facilities.images != nullptr;
}

SystemTray::SystemTray(Callback on_show_window, Callback on_quit, ToggleCallback on_toggle_watch,
                       Callback on_settings)
    : SystemTray(TrayServices{platform::process_facilities().tray,
                              platform::process_facilities().images, PROJECT_ROOT(),
                              platform::process_facilities().name_thread},
                 std::move(on_show_window), std::move(on_quit), std::move(on_toggle_watch),
                 std::move(on_settings)) {}

SystemTray::SystemTray(TrayServices services, Callback on_show_window, Callback on_quit,
                       ToggleCallback on_toggle_watch, Callback on_settings)
    : on_show_window_(std::move(on_show_window)),
      on_quit_(std::move(on_quit)),
      on_toggle_watch_(std::move(on_toggle_watch)),
      on_settings_(std::move(on_settings)),
      services_(std::move(services)) {}

// Unlike stop(), this writes no console line; holding the lock makes destruction wait for a stop()
// already in progress.
SystemTray::~SystemTray() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (icon_ && running_) {
    running_ = false;
    icon_->stop();
  }
}

std::shared_ptr<platform::TrayIcon> SystemTray::prepare() {
  if (!services_.tray || !services_.images) {
    console_line("[SystemTray] 托盘功能不可用");
    return nullptr;
  }
  platform::Image image = create_icon_image();
  std::vector<platform::TrayMenuEntry> menu = create_menu();
  // icon_ is set only after create_icon returns, so a stop() that comes earlier finds no icon and
  // does nothing.
  std::shared_ptr<platform::TrayIcon> icon =
      services_.tray->create_icon(TRAY_ICON_NAME, image, TRAY_TOOLTIP, std::move(menu));
  std::lock_guard<std::mutex> lock(mutex_);
  icon_ = icon;
  running_ = true;
  return icon;
}

void SystemTray::start_async() {
  std::shared_ptr<platform::TrayIcon> icon = prepare();
  if (!icon) return;
  // The thread holds the icon itself, so it may outlive this call; it is never joined and the
  // process ends without waiting for it.
  std::thread([icon, name_thread = services_.name_thread] {
    if (name_thread) name_thread(TRAY_THREAD_NAME);
    try {
      // Catching here matters: an exception leaving a std::thread function would end the whole
      // process.
      icon->run();
    } catch (const std::exception& e) {
      console_line(std::string("[SystemTray] 托盘循环出错: ") + e.what());
    }
  }).detach();
  console_line("[SystemTray] 托盘已异步启动");
}

void SystemTray::start() {
  std::shared_ptr<platform::TrayIcon> icon = prepare();
  if (!icon) return;
  console_line("[SystemTray] 托盘已启动");
  // Blocks until the loop ends; unlike start_async, exceptions from run reach the caller.
  icon->run();
}

void SystemTray::stop() {
  // Testing and resetting running_ under one lock: of two concurrent calls only one stops the
  // loop and writes the line.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!icon_ || !running_) return;
  icon_->stop();
  running_ = false;
  console_line("[SystemTray] 托盘已停止");
}

platform::Image SystemTray::create_icon_image() {
  // Candidates are tried in order; a file whose existence test fails, or that the library cannot
  // open, is passed over.
  const fs::path root = util::path_from(services_.install_dir);
  const fs::path candidates[] = {
      root / "desktop_client" / "assets" / "icon.png",
      root / "desktop_client" / "assets" / "icon.ico",
      root / "www" / "assets" / "favicon-256.png",
  };
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    try {
      return services_.images->open(util::path_text(candidate));
    } catch (const std::exception&) {
      // Not a readable image: the next candidate, or the drawn picture, takes its place.
    }
  }
  platform::ImageLibrary& images = *services_.images;
  // Fallback when no candidate opens: a coloured disc with a white ring drawn on a transparent
  // 64×64 image.
  platform::Image image = images.create(64, 64, TRANSPARENT);
  images.fill_ellipse(image, 4, 4, 60, 60, DISC_COLOUR);
  images.outline_ellipse(image, 16, 16, 48, 48, WHITE, 4);
  return image;
}

std::string SystemTray::watch_label() const {
  // With the flag set the label reads "✓ 文件监控"; otherwise two spaces keep the text aligned.
  return std::string(watch_enabled_.load() ? "✓ " : "  ") + WATCH_LABEL;
}

std::vector<platform::TrayMenuEntry> SystemTray::create_menu() {
  // Labels are functions rather than texts, so update_menu can ask again and the watch entry shows
  // the current flag.
  auto fixed = [](const char* text) { return [label = std::string(text)] { return label; }; };
  std::vector<platform::TrayMenuEntry> menu(6);
  menu[0].label = fixed("打开Tallowin");
  menu[0].action = [this] { on_show_window(); };
  menu[0].is_default = true;
  menu[1].separator = true;
  menu[2].label = [this] { return watch_label(); };
  menu[2].action = [this] { on_toggle_watch(); };
  menu[3].label = fixed("设置");
  menu[3].action = [this] { on_settings(); };
  menu[4].separator = true;
  menu[5].label = fixed("退出");
  menu[5].action = [this] { on_quit_clicked(); };
  return menu;
}

void SystemTray::on_show_window() {
  if (on_show_window_) on_show_window_();
}

void SystemTray::on_toggle_watch() {
  // With the flag true, the callback receives false and the redrawn label loses its mark.
  const bool enabled = !watch_enabled_.load();
  watch_enabled_.store(enabled);
  if (on_toggle_watch_) on_toggle_watch_(enabled);
  // The mark shows what the user asked for, whatever the callback achieved.
  std::shared_ptr<platform::TrayIcon> icon;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The icon is copied under the lock and used outside it, so update_menu never runs while
    // mutex_ is held.
    icon = icon_;
  }
  if (icon) icon->update_menu();
}

void SystemTray::on_settings() {
  if (on_settings_) on_settings_();
}

void SystemTray::on_quit_clicked() {
  // stop() clears running_ before the quit callback runs, so a later stop() or destructor does
  // nothing more.
  stop();
  if (on_quit_) on_quit_();
}

}  // namespace desktop_client::core
