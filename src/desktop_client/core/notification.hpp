#pragma once

#include <memory>
#include <optional>
#include <string>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::core {

inline constexpr const char* APP_ID = "Kestrune Desktop";

// True when the toast facility could be loaded; settled once at start-up (the facility
// installed in platform::process_facilities()).
bool HAS_TOAST_SUPPORT();

// Shows toasts for the rest of the client. Without a toast facility each toast becomes a
// console line; a toast that fails is reported on the console. Nothing here ever throws to
// the caller, and after construction nothing changes, so concurrent show() calls are safe.
class NotificationManager {
 public:
  // toast: null means no toast facility (console lines instead). install_dir: the
  // installation folder, where the icon is looked up.
  NotificationManager(std::shared_ptr<platform::ToastFacility> toast, const std::string& install_dir);
  // The process's toast facility and PROJECT_ROOT().
  NotificationManager();

  void show(const std::string& title, const std::string& message, int duration = 5);
  void show_file_received(const std::string& filename);
  void show_error(const std::string& message);

  const std::optional<std::string>& icon_path() const { return icon_path_; }

 private:
  void show_toast(const std::string& title, const std::string& message, int duration);

  std::shared_ptr<platform::ToastFacility> toast_;
  std::optional<std::string> icon_path_;
};

// The process-wide manager, created on the first call (also when several threads make it at
// once). Needs the process facilities installed first.
NotificationManager& get_notification();
void notify(const std::string& title, const std::string& message);

}  // namespace desktop_client::core
