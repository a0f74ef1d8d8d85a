#include "desktop_client/platform/linux/libnotify_toast.hpp"

#include <dlfcn.h>
#include <libnotify/notify.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "desktop_client/platform/linux/gtk_thread.hpp"

namespace desktop_client::platform::linux_impl {

namespace {

// How long the daemon keeps each kind of toast on screen.
constexpr int SHORT_TIMEOUT_MS = 5000;
constexpr int LONG_TIMEOUT_MS = 25000;
// The freedesktop sound theme's name for an incoming message; a plain hint plays once.
constexpr const char* SOUND_NAME = "message-new-instant";

// The library's functions, looked up by name: nothing here links against libnotify.
struct NotifyApi {
  decltype(&::notify_init) init = nullptr;
  decltype(&::notify_uninit) uninit = nullptr;
  decltype(&::notify_notification_new) notification_new = nullptr;
  decltype(&::notify_notification_set_timeout) set_timeout = nullptr;
  decltype(&::notify_notification_set_urgency) set_urgency = nullptr;
  decltype(&::notify_notification_set_hint) set_hint = nullptr;
  decltype(&::notify_notification_set_app_name) set_app_name = nullptr;
  decltype(&::notify_notification_show) show = nullptr;
};

std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result(valid);
  g_free(valid);
  return result;
}

class GObjectRef {
 public:
  explicit GObjectRef(gpointer object) : object_(object) {}
  ~GObjectRef() {
    if (object_) g_object_unref(object_);
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;

 private:
  gpointer object_;
};

// libnotify's bus proxy learns that the daemon went away only from the bus's signals, which
// reach it only while the thread's main loop runs; until then it keeps addressing the old
// daemon, and the call fails at once with one of these.
bool stale_daemon(const GError* error) {
  return error && error->domain == G_DBUS_ERROR &&
         (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
          error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER || error->code == G_DBUS_ERROR_DISCONNECTED);
}

class LibnotifyToast : public ToastFacility {
 public:
  LibnotifyToast(const NotifyApi& api, std::string app_name)
      : api_(api), app_name_(std::move(app_name)) {}

  void show(const Toast& toast) override {
    // libnotify keeps its bus proxy in globals without a lock of its own.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    try {
      show_once(toast);
    } catch (const StaleDaemon&) {
      // Nothing reached a daemon, so asking again with a fresh proxy shows nothing twice.
      api_.uninit();
      api_.init(app_name_.c_str());
      try {
        show_once(toast);
      } catch (const StaleDaemon& e) {
        throw std::runtime_error(e.what());
      }
    }
  }

 private:
  struct StaleDaemon : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  void show_once(const Toast& toast) {
    // The bus carries UTF-8 only, but file names are bytes: keep what is readable.
    const std::string title = valid_utf8(toast.title);
    const std::string message = valid_utf8(toast.message);
    const std::string app_id = valid_utf8(toast.app_id);
    // A path that is not UTF-8 cannot be named to the daemon; the toast goes without icon.
    const bool with_icon =
        !toast.icon_path.empty() && valid_utf8(toast.icon_path) == toast.icon_path;
    NotifyNotification* notification = api_.notification_new(
        title.c_str(), message.c_str(), with_icon ? toast.icon_path.c_str() : nullptr);
    if (!notification) throw std::runtime_error("notify_notification_new failed");
    GObjectRef owner(notification);

    if (!app_id.empty()) api_.set_app_name(notification, app_id.c_str());
    api_.set_urgency(notification, NOTIFY_URGENCY_NORMAL);
    api_.set_timeout(notification, toast.long_duration ? LONG_TIMEOUT_MS : SHORT_TIMEOUT_MS);
    if (toast.default_sound_once) {
      api_.set_hint(notification, "sound-name", g_variant_new_string(SOUND_NAME));
    }

    GError* error = nullptr;
    if (!api_.show(notification, &error)) {
      std::string text = error && error->message ? error->message : "notify_notification_show failed";
      const bool stale = stale_daemon(error);
      if (error) g_error_free(error);
      if (stale) throw StaleDaemon(text);
      throw std::runtime_error(text);
    }
  }

  NotifyApi api_;
  std::string app_name_;
};

}  // namespace

std::shared_ptr<ToastFacility> make_libnotify_toast(const std::string& app_name,
                                                    const std::string& library) {
  // Kept loaded for the life of the process: notifications may still reference it.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  NotifyApi api;
  const bool complete = look_up(handle, "notify_init", api.init) &&
                        look_up(handle, "notify_uninit", api.uninit) &&
                        look_up(handle, "notify_notification_new", api.notification_new) &&
                        look_up(handle, "notify_notification_set_timeout", api.set_timeout) &&
                        look_up(handle, "notify_notification_set_urgency", api.set_urgency) &&
                        look_up(handle, "notify_notification_set_hint", api.set_hint) &&
                        look_up(handle, "notify_notification_set_app_name", api.set_app_name) &&
                        look_up(handle, "notify_notification_show", api.show);
  if (!complete) {
    ::dlclose(handle);
    return nullptr;
  }
  // notify_init only records the name (it does not reach the bus), so it belongs to loading;
  // a second call keeps the first name.
  if (!api.init(app_name.c_str())) return nullptr;
  return std::make_shared<LibnotifyToast>(api, app_name);
}

}  // namespace desktop_client::platform::linux_impl
