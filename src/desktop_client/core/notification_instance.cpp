// The process-wide manager lives apart from the class, so code that builds its own managers
// does not pull in the process's settings.
#include "desktop_client/core/config.hpp"
#include "desktop_client/core/notification.hpp"

namespace desktop_client::core {

NotificationManager::NotificationManager()
    : NotificationManager(platform::process_facilities().toast, PROJECT_ROOT()) {}

NotificationManager& get_notification() {
  // A constructor that throws leaves nothing behind; the next call tries again.
  static NotificationManager manager;
  return manager;
}

void notify(const std::string& title, const std::string& message) {
  get_notification().show(title, message);
}

}  // namespace desktop_client::core
