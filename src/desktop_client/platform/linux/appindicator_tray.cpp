/*
 * Builds system tray icons on the AppIndicator library, whose functions are looked up at run time.
 * create_icon writes the image to a PNG file and wraps one shared IconState in an IndicatorIcon.
 * run() computes labels on its own thread, posts creation of the indicator and menu to the GTK
 * thread, then waits on the state's condition variable. GTK activation handlers queue the chosen
 * entry indexes, and the loop runs each action outside the lock. stop() or destruction sets
 * stopping once, drops pending choices, deletes the image file and posts removal of the indicator,
 * which also ends the loop.
 */
#include "desktop_client/platform/linux/appindicator_tray.hpp"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "desktop_client/platform/linux/gtk_thread.hpp"
#include "desktop_client/util/console.hpp"

namespace desktop_client::platform::linux_impl {

namespace {

// The few AppIndicator functions we use; the enums are passed as their int values.
struct AppIndicatorApi {
  // Each pointer stays null until make_appindicator_tray resolves it; a facility is built only
  // when every lookup succeeded.
  GObject* (*indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(GObject* self, int status) = nullptr;
  void (*set_menu)(GObject* self, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(GObject* self, const char* icon_name, const char* description) = nullptr;
  void (*set_title)(GObject* self, const char* title) = nullptr;
  void (*set_secondary_activate_target)(GObject* self, GtkWidget* target) = nullptr;
};

constexpr int CATEGORY_APPLICATION_STATUS = 0;
// Passive hides the item; remove_indicator switches to it before releasing the indicator.
constexpr int STATUS_PASSIVE = 0;
constexpr int STATUS_ACTIVE = 1;

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";

void report_missing_host() {
  console_line("[SystemTray] 未检测到状态通知服务，托盘图标可能无法显示");
}

// Asks the session bus whether a status notifier host will show the item; without one the
// indicator only has its fallback, which nothing shows here.
void check_for_host() {
  // The callbacks are dispatched on the main context of the thread that started the query, here
  // the GTK thread from create_indicator. A failure only prints a console line.
  g_bus_get(G_BUS_TYPE_SESSION, nullptr,
            [](GObject*, GAsyncResult* result, gpointer) {
              GError* error = nullptr;
              GDBusConnection* bus = g_bus_get_finish(result, &error);
              if (!bus) {
                g_clear_error(&error);
                report_missing_host();
                return;
              }
              // NO_AUTO_START keeps a missing watcher from being launched; the timeout is 5000 ms.
              // No reply, a timeout or a non-boolean value all count as no host.
              g_dbus_connection_call(
                  bus, WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", WATCHER_NAME, "IsStatusNotifierHostRegistered"),
                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                  [](GObject* source, GAsyncResult* reply_result, gpointer) {
                    GError* call_error = nullptr;
                    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source),
                                                                    reply_result, &call_error);
                    bool host = false;
                    if (reply) {
                      GVariant* value = nullptr;
                      g_variant_get(reply, "(v)", &value);
                      host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                             g_variant_get_boolean(value);
                      g_variant_unref(value);
                      g_variant_unref(reply);
                    }
                    g_clear_error(&call_error);
                    if (!host) report_missing_host();
                  },
                  nullptr);
              // This drops the reference g_bus_get_finish returned once the call has been issued.
              g_object_unref(bus);
            },
            nullptr);
}

// Everything one icon shares between its owner, its loop thread and the GTK thread.
struct IconState {
  std::shared_ptr<const AppIndicatorApi> api;
  std::string name;
  std::string tooltip;
  std::string image_file;
  std::vector<TrayMenuEntry> entries;  // fixed after construction

  // Guards chosen, stopping and ran; the fields above it are set before the state is shared.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::size_t> chosen;  // entries picked on the GTK thread, waiting for the loop
  // Set once by request_stop and never reset, so a stopped icon cannot be restarted.
  bool stopping = false;
  bool ran = false;

  // Touched on the GTK thread only.
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<GtkWidget*> items;  // null for separators
};

struct Activation {
  // A weak reference, so a menu click after the icon's state is gone does nothing.
  std::weak_ptr<IconState> state;
  std::size_t index;
};

// One label per entry, so index i matches entries[i]. Separators and entries without a label
// function get an empty string. Label functions run on the caller's thread, never on the GTK
// thread.
std::vector<std::string> compute_labels(const IconState& state) {
  std::vector<std::string> labels;
  for (const TrayMenuEntry& entry : state.entries) {
    labels.push_back(!entry.separator && entry.label ? entry.label() : std::string());
  }
  return labels;
}

void on_item_activated(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  std::shared_ptr<IconState> state = activation->state.lock();
  if (!state) return;
  std::lock_guard<std::mutex> lock(state->mutex);
  // Choices that arrive after stop are dropped, matching the clearing in request_stop.
  if (state->stopping) return;
  state->chosen.push_back(activation->index);
  state->wake.notify_all();
}

// GTK thread.
void create_indicator(const std::shared_ptr<IconState>& state, const std::vector<std::string>& labels) {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // If stop came before this task ran, nothing is created and remove_indicator finds nulls.
    if (state->stopping) return;
  }
  const AppIndicatorApi& api = *state->api;
  // The image file's path is passed as the icon name.
  GObject* indicator =
      api.indicator_new(state->name.c_str(), state->image_file.c_str(), CATEGORY_APPLICATION_STATUS);
  if (!indicator) {
    console_line("[SystemTray] 无法创建托盘图标");
    return;
  }
  api.set_icon_full(indicator, state->image_file.c_str(), state->tooltip.c_str());
  api.set_title(indicator, state->tooltip.c_str());

  GtkWidget* menu = gtk_menu_new();
  // Sinking the floating reference gives the state its own reference, which remove_indicator
  // releases.
  g_object_ref_sink(menu);
  GtkWidget* default_item = nullptr;
  for (std::size_t i = 0; i < state->entries.size(); ++i) {
    const TrayMenuEntry& entry = state->entries[i];
    GtkWidget* item = entry.separator ? gtk_separator_menu_item_new()
                                      : gtk_menu_item_new_with_label(labels[i].c_str());
    if (!entry.separator) {
      // Each Activation belongs to its signal closure and is deleted by the destroy notify when
      // the handler goes away with its item.
      g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activated),
                            new Activation{state, i},
                            [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                            GConnectFlags(0));
      // Only the first entry marked default becomes the secondary-activate target.
      if (entry.is_default && !default_item) default_item = item;
    }
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    // Kept parallel to entries, with null for separators, so relabel can index by entry.
    state->items.push_back(entry.separator ? nullptr : item);
  }
  api.set_menu(indicator, GTK_MENU(menu));
  // A middle click on the item (or the host's "secondary activate") runs the default entry.
  if (default_item) api.set_secondary_activate_target(indicator, default_item);
  api.set_status(indicator, STATUS_ACTIVE);
  state->indicator = indicator;
  state->menu = menu;
  check_for_host();
}

// GTK thread.
void relabel(const std::shared_ptr<IconState>& state, const std::vector<std::string>& labels) {
  // If the indicator was never created (failure or stop first), there is nothing to relabel.
  if (!state->menu) return;
  for (std::size_t i = 0; i < state->items.size() && i < labels.size(); ++i) {
    if (state->items[i]) gtk_menu_item_set_label(GTK_MENU_ITEM(state->items[i]), labels[i].c_str());
  }
}

// GTK thread.
void remove_indicator(const std::shared_ptr<IconState>& state) {
  if (state->indicator) {
    state->api->set_status(state->indicator, STATUS_PASSIVE);
    g_object_unref(state->indicator);
    state->indicator = nullptr;
  }
  if (state->menu) {
    // Destroy detaches the menu and its items; the unref then releases the reference taken by
    // g_object_ref_sink.
    gtk_widget_destroy(state->menu);
    g_object_unref(state->menu);
    state->menu = nullptr;
  }
  state->items.clear();
}

void request_stop(const std::shared_ptr<IconState>& state) {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Repeated calls from stop(), the destructor or an action return here, so cleanup happens
    // once.
    if (state->stopping) return;
    state->stopping = true;
    // Choices not yet taken by the loop are discarded, so no action starts after stop.
    state->chosen.clear();
    state->wake.notify_all();
  }
  // Removed here: on quit the process ends before the GTK thread runs another task.
  std::error_code ignored;
  // The error_code overload keeps a missing file from throwing, which matters because the
  // destructor calls this.
  std::filesystem::remove(state->image_file, ignored);
  // The lambda's shared_ptr keeps the state alive until the GTK task has run, even if the icon is
  // already destroyed.
  post_to_gtk([state] { remove_indicator(state); }, "[SystemTray]");
}

class IndicatorIcon : public TrayIcon {
 public:
  explicit IndicatorIcon(std::shared_ptr<IconState> state) : state_(std::move(state)) {}
  ~IndicatorIcon() override { request_stop(state_); }

  void run() override {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // A second call throws even after stop, because ran is checked first.
      if (state_->ran) throw std::logic_error("the tray icon's loop runs only once");
      state_->ran = true;
      if (state_->stopping) return;
    }
    // Labels are computed here, on the loop's thread, like every later refresh.
    post_to_gtk([state = state_, labels = compute_labels(*state_)] { create_indicator(state, labels); },
                "[SystemTray]");

    std::unique_lock<std::mutex> lock(state_->mutex);
    while (true) {
      // The loop wakes for a stop or a queued choice; stop takes priority over pending choices.
      state_->wake.wait(lock, [&] { return state_->stopping || !state_->chosen.empty(); });
      if (state_->stopping) return;
      const std::size_t index = state_->chosen.front();
      state_->chosen.pop_front();
      // Unlocked while the action runs, so the action can call stop() or update_menu() and new
      // clicks can be queued.
      lock.unlock();
      // A failing action ends there; the loop carries on serving the menu.
      try {
        // entries never changes after construction and index came from a menu item built from it,
        // so no lock or bounds check is needed here.
        if (state_->entries[index].action) state_->entries[index].action();
      } catch (const std::exception& e) {
        console_line(std::string("[SystemTray] 菜单操作失败: ") + e.what());
      } catch (...) {
        console_line("[SystemTray] 菜单操作失败");
      }
      lock.lock();
    }
  }

  void stop() override { request_stop(state_); }

  void update_menu() override {
    post_to_gtk([state = state_, labels = compute_labels(*state_)] { relabel(state, labels); },
                "[SystemTray]");
  }

 private:
  std::shared_ptr<IconState> state_;
};

// Writes the image as a PNG file the indicator can show; the name is fresh for every icon.
std::string write_icon_file(const Image& image) {
  // Pixels must be 4 bytes each (RGBA), so a 16 x 16 image needs exactly 1024 bytes.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() !=
          static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    throw std::invalid_argument("tray image size does not match its pixels");
  }
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path folder = g_get_user_runtime_dir();
  g_mkdir_with_parents(folder.c_str(), 0700);
  // The process id plus a per-process counter keeps names distinct between icons and between
  // running instances.
  const std::filesystem::path file =
      folder / ("tallowin-tray-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".png");

  // The pixbuf has an alpha channel with 8 bits per sample. Its row stride can exceed width * 4,
  // so rows are copied one at a time.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
  if (!pixbuf) throw std::runtime_error("cannot allocate the tray image");
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(pixels + static_cast<std::ptrdiff_t>(y) * stride,
                &image.pixels[row_bytes * static_cast<std::size_t>(y)], row_bytes);
  }
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    throw std::runtime_error(std::string("cannot write the tray image ") + file.string() + ": " +
                             gerror_text(error, "unknown failure"));
  }
  return file.string();
}

class AppIndicatorTray : public TrayFacility {
 public:
  explicit AppIndicatorTray(std::shared_ptr<const AppIndicatorApi> api) : api_(std::move(api)) {}

  std::unique_ptr<TrayIcon> create_icon(const std::string& name, const Image& image,
                                        const std::string& tooltip,
                                        std::vector<TrayMenuEntry> menu) override {
    auto state = std::make_shared<IconState>();
    state->api = api_;
    state->name = name;
    state->tooltip = tooltip;
    // The file is written before any state is returned, so a bad image throws and no icon is made.
    state->image_file = write_icon_file(image);
    state->entries = std::move(menu);
    return std::make_unique<IndicatorIcon>(std::move(state));
  }

 private:
  std::shared_ptr<const AppIndicatorApi> api_;
};

}  // namespace

// Returns null when the library cannot be loaded or any of the six functions is missing.
std::shared_ptr<TrayFacility> make_appindicator_tray(const std::string& library) {
  // Never unloaded: GTK keeps the indicator's types registered for the life of the process.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto api = std::make_shared<AppIndicatorApi>();
  const bool complete =
      look_up(handle, "app_indicator_new", api->indicator_new) &&
      look_up(handle, "app_indicator_set_status", api->set_status) &&
      look_up(handle, "app_indicator_set_menu", api->set_menu) &&
      look_up(handle, "app_indicator_set_icon_full", api->set_icon_full) &&
      look_up(handle, "app_indicator_set_title", api->set_title) &&
      look_up(handle, "app_indicator_set_secondary_activate_target",
              api->set_secondary_activate_target);
  if (!complete) {
    // The handle is closed only on this failure path, before any type from the library has been
    // used.
    dlclose(handle);
    return nullptr;
  }
  return std::make_shared<AppIndicatorTray>(std::move(api));
}

}  // namespace desktop_client::platform::linux_impl
