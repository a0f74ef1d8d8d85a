/*
 * Shows desktop toasts through the platform toast facility when one was given, and otherwise
 * writes them as console lines. The icon is looked up once at construction and reused; show()
 * picks console or toast, and show_toast() turns any failure of the facility into a console line.
 */
#include "desktop_client/core/notification.hpp"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "desktop_client/util/console.hpp"
#include "desktop_client/util/files.hpp"

namespace desktop_client::core {

namespace fs = std::filesystem;

namespace {

const char* const LINE_PREFIX = "[Notification] ";
const char* const FAILURE_PREFIX = "[Notification] 显示通知失败: ";

std::optional<std::string> find_icon(const std::string& install_dir) {
  std::error_code ec;
  fs::path root = util::path_from(install_dir);
  // A relative folder is made absolute against the current directory when that succeeds; an empty
  // folder stays empty, so both candidates are then relative.
  if (!root.empty() && root.is_relative()) {
    fs::path absolute = fs::absolute(root, ec);
    if (!ec) root = absolute;
  }
  const fs::path candidates[] = {
      root / "desktop_client" / "assets" / "icon.ico",
      root / "assets" / "icon.ico",
  };
  // The first candidate that exists wins; an error from exists() counts as absent.
  for (const fs::path& candidate : candidates) {
    // A folder of that name counts too: only existence is asked, the file is never opened.
    if (fs::exists(candidate, ec)) return util::path_text(candidate);
  }
  return std::nullopt;
}

}  // namespace

// Asked anew on each call, not cached here.
bool HAS_TOAST_SUPPORT() { return platform::process_facilities().toast != nullptr; }

NotificationManager::NotificationManager(std::shared_ptr<platform::ToastFacility> toast,
                                         const std::string& install_dir)
    : toast_(std::move(toast)), icon_path_(find_icon(install_dir)) {}

void NotificationManager::show(const std::string& title, const std::string& message, int duration) {
  try {
    if (!toast_) {
      console_line(LINE_PREFIX + title + ": " + message);
      return;
    }
    show_toast(title, message, duration);
  } catch (...) {
    // Only the console itself can end up here (out of memory); a toast never reaches the caller.
  }
}

void NotificationManager::show_toast(const std::string& title, const std::string& message,
                                     int duration) {
  try {
    platform::Toast toast;
    toast.app_id = APP_ID;
    toast.title = title;
    toast.message = message;
    // Only durations above 5 ask for the long display: show_error's 5, the default and
    // show_file_received's 3 stay short.
    toast.long_duration = duration > 5;
    // No icon found gives an empty path.
    toast.icon_path = icon_path_.value_or(std::string());
    toast.default_sound_once = true;
    toast_->show(toast);
  } catch (const std::exception& e) {
    console_line(FAILURE_PREFIX + std::string(e.what()));
  } catch (...) {
    console_line(FAILURE_PREFIX + std::string("未知错误"));
  }
}

void NotificationManager::show_file_received(const std::string& filename) {
  show("📁 收到新文件", filename + "\n正在自动处理...", 3);
}

void NotificationManager::show_error(const std::string& message) { show("❌ 错误", message, 5); }

}  // namespace desktop_client::core
