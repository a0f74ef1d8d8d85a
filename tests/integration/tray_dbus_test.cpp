// The tray on the real Linux facilities: AppIndicator exports the item and its menu on the
// session bus (this test runs with its own bus and X display), a small StatusNotifierWatcher
// written here plays the desktop's part, and the menu is read and clicked over D-Bus the way a
// panel does.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/core/system_tray.hpp"
#include "desktop_client/platform/fake/fake_tray.hpp"
#include "desktop_client/platform/linux/appindicator_tray.hpp"
#include "desktop_client/platform/linux/cairo_images.hpp"
#include "desktop_client/platform/linux/linux_platform.hpp"
#include "support/support.hpp"

namespace {

using desktop_client::core::SystemTray;
using desktop_client::core::TrayServices;
using desktop_client::platform::Image;
using desktop_client::platform::Rgba;
using desktop_client::platform::linux_impl::CairoImageLibrary;
using desktop_client::platform::linux_impl::make_appindicator_tray;
using desktop_client::platform::linux_impl::make_facilities;
using testsupport::CapturedStdout;
using testsupport::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string WATCH_ON = "✓ 文件监控";
const std::string WATCH_OFF = "  文件监控";
const char* NO_HOST_LINE = "[SystemTray] 未检测到状态通知服务，托盘图标可能无法显示";

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Every wait of the helper thread ends by this time, so a stuck step cannot hang the test.
std::atomic<Clock::rep> helper_deadline{0};

// Polls the condition until true or the time (and the helper's deadline) is up.
bool eventually(const std::function<bool()>& condition, double seconds = 10.0) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds));
  const Clock::time_point overall{Clock::duration(helper_deadline.load())};
  if (helper_deadline.load() != 0 && overall < deadline) deadline = overall;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Runs gtk_main on this (the main) thread while `body` runs on a helper thread, until the body
// returns or the time is up; GTK objects stay on the main thread, as in the program. False
// when the time ran out.
bool run_gtk_while(const std::function<void()>& body, int timeout_seconds) {
  helper_deadline = (Clock::now() + std::chrono::seconds(timeout_seconds)).time_since_epoch().count();
  struct Guard {
    bool timed_out = false;
  } guard;
  const guint timer = g_timeout_add_seconds(
      static_cast<guint>(timeout_seconds),
      [](gpointer data) -> gboolean {
        static_cast<Guard*>(data)->timed_out = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &guard);
  std::atomic<bool> done{false};
  std::thread helper([&] {
    body();
    done = true;
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
  gtk_main();
  // After a time-out the helper's calls still need the main loop to be answered; its waits
  // now end at once, each call within its own time limit.
  while (!done) {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  helper.join();
  helper_deadline = 0;
  if (!guard.timed_out) g_source_remove(timer);
  // Let pending work (the indicator's removal, the helper's quit) run before the next test.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return !guard.timed_out;
}

GDBusConnection* new_bus_connection() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    ADD_FAILURE() << "no session bus: " << error->message;
    g_error_free(error);
    return nullptr;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) {
    ADD_FAILURE() << "cannot connect to the session bus: " << error->message;
    g_error_free(error);
  }
  return bus;
}

// A synchronous call with a bounded wait; null (and the failure noted) when it fails.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path,
               const char* interface, const char* method, GVariant* args, const char* reply_type,
               std::string* failure = nullptr) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name.c_str(), path.c_str(), interface, method, args,
      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
      nullptr, &error);
  if (!reply) {
    if (failure) *failure = std::string(method) + ": " + error->message;
    g_error_free(error);
  }
  return reply;
}

// Plays the desktop's StatusNotifierWatcher on its own bus connection: owns the name, takes
// item registrations and says a host is there. Method calls are served on the main context.
class WatcherStandIn {
 public:
  WatcherStandIn() {
    bus_ = new_bus_connection();
    if (!bus_) return;
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTERFACE_XML, &error);
    if (!node) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    static const GDBusInterfaceVTable vtable = {&WatcherStandIn::on_method, &WatcherStandIn::on_property,
                                                nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher",
                                                      node->interfaces[0], &vtable, this, nullptr,
                                                      &error);
    g_dbus_node_info_unref(node);
    if (!registration_) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    GVariant* reply = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), "(u)");
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    owned_ = result == 1;  // primary owner
    EXPECT_TRUE(owned_) << "cannot own org.kde.StatusNotifierWatcher";
  }

  ~WatcherStandIn() {
    if (!bus_) return;
    if (owned_) {
      GVariant* reply = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReleaseName",
                             g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), "(u)");
      if (reply) g_variant_unref(reply);
    }
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  GDBusConnection* bus() const { return bus_; }

  // The first registered item: its bus name and object path.
  std::optional<std::pair<std::string, std::string>> wait_for_item(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    registered_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    return items_.front();
  }

 private:
  static constexpr const char* INTERFACE_XML = R"(
    <node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
        <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
        <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
        <signal name="StatusNotifierHostRegistered"/>
      </interface>
    </node>)";

  static void on_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<WatcherStandIn*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // Items pass either their object path (the bus name is the sender) or a bus name.
      std::pair<std::string, std::string> item =
          service[0] == '/' ? std::make_pair(std::string(sender), std::string(service))
                            : std::make_pair(std::string(service), std::string("/StatusNotifierItem"));
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->items_.push_back(item);
      }
      self->registered_.notify_all();
      const std::string full = item.first + item.second;
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", full.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<WatcherStandIn*>(data);
    const std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard<std::mutex> lock(self->mutex_);
    for (const auto& item : self->items_) {
      g_variant_builder_add(&items, "s", (item.first + item.second).c_str());
    }
    return g_variant_builder_end(&items);
  }

  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  bool owned_ = false;
  std::mutex mutex_;
  std::condition_variable registered_;
  std::vector<std::pair<std::string, std::string>> items_;
};

struct MenuEntry {
  int id = 0;
  std::string text;  // the label, or "-" for a separator
};

// The top level of the exported menu, as a panel reads it.
std::optional<std::vector<MenuEntry>> read_menu(GDBusConnection* bus, const std::string& name,
                                                const std::string& path, std::string* failure) {
  const gchar* no_properties[] = {nullptr};
  GVariant* reply = call(bus, name, path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, no_properties), "(u(ia{sv}av))", failure);
  if (!reply) return std::nullopt;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<MenuEntry> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &entry.id, &properties, nullptr);
    const gchar* type = nullptr;
    const gchar* label = nullptr;
    gboolean visible = TRUE;
    g_variant_lookup(properties, "type", "&s", &type);
    g_variant_lookup(properties, "label", "&s", &label);
    g_variant_lookup(properties, "visible", "b", &visible);
    entry.text = type && std::string(type) == "separator" ? "-" : (label ? label : "");
    if (visible) entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

std::vector<std::string> texts(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.text);
  return out;
}

std::optional<std::string> item_property(GDBusConnection* bus, const std::string& name,
                                         const std::string& path, const char* property,
                                         std::string* failure) {
  GVariant* reply = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), "(v)",
                         failure);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

bool click(GDBusConnection* bus, const std::string& name, const std::string& menu_path, int id,
           std::string* failure) {
  GVariant* reply = call(bus, name, menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                         failure);
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

// What the tray's callbacks saw, written on the tray thread and read by the test.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> events;  // "watch:false", "show", "quit", each with its thread name
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(what + "@" + thread_name());
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return events.size();
  }
};

class TrayDbusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

TEST_F(TrayDbusTest, PanelReadsTheMenuAndItsClicksRunOnTheTrayThread) {
  WatcherStandIn watcher;
  ASSERT_TRUE(watcher.bus());
  auto facilities = make_facilities({});
  ASSERT_TRUE(facilities.tray) << "AppIndicator is not installed";
  ASSERT_TRUE(facilities.images);
  TempDir install;  // no image files: the drawn picture is used

  Seen seen;
  SystemTray* tray_ptr = nullptr;
  SystemTray tray(
      TrayServices{facilities.tray, facilities.images, install.str(), facilities.name_thread},
      [&] { seen.add("show"); },
      [&] {
        seen.add("quit");
        tray_ptr->stop();
      },
      [&](bool enabled) { seen.add(enabled ? "watch:true" : "watch:false"); },
      [&] { seen.add("settings"); });
  tray_ptr = &tray;

  // Captured until the checks, so that a failure report stays visible.
  std::optional<CapturedStdout> out(std::in_place);
  tray.start_async();

  // Everything the panel does happens on a helper thread while GTK runs here.
  std::string failure;
  std::optional<std::vector<MenuEntry>> first_menu, after_one, after_two;
  std::optional<std::string> icon_name, title;
  std::vector<std::string> after_clicks;
  bool icon_file_removed = false;
  const bool finished = run_gtk_while(
      [&] {
        auto item = watcher.wait_for_item(10.0);
        if (!item) {
          failure = "the item never registered";
          return;
        }
        const auto& [name, path] = *item;
        auto menu_path = item_property(watcher.bus(), name, path, "Menu", &failure);
        icon_name = item_property(watcher.bus(), name, path, "IconName", &failure);
        title = item_property(watcher.bus(), name, path, "Title", &failure);
        if (!menu_path) return;

        // The item may register before its menu is filled in.
        eventually([&] {
          first_menu = read_menu(watcher.bus(), name, *menu_path, &failure);
          return first_menu && first_menu->size() == 6;
        });
        if (!first_menu || first_menu->size() != 6) return;

        const int open_id = (*first_menu)[0].id, watch_id = (*first_menu)[2].id,
                  settings_id = (*first_menu)[3].id, quit_id = (*first_menu)[5].id;
        if (!click(watcher.bus(), name, *menu_path, watch_id, &failure)) return;
        eventually([&] { return seen.size() >= 1; });
        eventually([&] {
          after_one = read_menu(watcher.bus(), name, *menu_path, &failure);
          return after_one && after_one->size() == 6 && (*after_one)[2].text == WATCH_OFF;
        });
        click(watcher.bus(), name, *menu_path, watch_id, &failure);
        eventually([&] { return seen.size() >= 2; });
        eventually([&] {
          after_two = read_menu(watcher.bus(), name, *menu_path, &failure);
          return after_two && after_two->size() == 6 && (*after_two)[2].text == WATCH_ON;
        });

        click(watcher.bus(), name, *menu_path, open_id, &failure);
        eventually([&] { return seen.size() >= 3; });
        // A middle click on the icon runs the default entry.
        GVariant* reply = call(watcher.bus(), name, path, "org.kde.StatusNotifierItem",
                               "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr, &failure);
        if (reply) g_variant_unref(reply);
        eventually([&] { return seen.size() >= 4; });
        click(watcher.bus(), name, *menu_path, settings_id, &failure);
        eventually([&] { return seen.size() >= 5; });
        click(watcher.bus(), name, *menu_path, quit_id, &failure);
        eventually([&] { return seen.size() >= 6; });
        after_clicks = seen.snapshot();
        if (icon_name) {
          icon_file_removed = eventually([&] { return !fs::exists(*icon_name); });
        }
      },
      40);
  const auto lines = out->lines();
  out.reset();

  ASSERT_TRUE(finished) << "timed out; " << failure;
  ASSERT_TRUE(first_menu) << failure;
  EXPECT_EQ(texts(*first_menu),
            (std::vector<std::string>{"打开Tallowin", "-", WATCH_ON, "设置", "-", "退出"}));
  ASSERT_TRUE(after_one) << failure;
  EXPECT_EQ(texts(*after_one),
            (std::vector<std::string>{"打开Tallowin", "-", WATCH_OFF, "设置", "-", "退出"}));
  ASSERT_TRUE(after_two) << failure;
  EXPECT_EQ((*after_two)[2].text, WATCH_ON);
  EXPECT_EQ(after_clicks,
            (std::vector<std::string>{"watch:false@system-tray", "watch:true@system-tray",
                                      "show@system-tray", "show@system-tray",
                                      "settings@system-tray", "quit@system-tray"}));
  EXPECT_EQ(title, std::optional<std::string>("Tallowin - 研发费用合规助手"));

  // The indicator showed the drawn picture from a PNG file in the runtime folder, removed once
  // the tray stopped.
  ASSERT_TRUE(icon_name) << failure;
  EXPECT_EQ(fs::path(*icon_name).parent_path(), fs::path(g_get_user_runtime_dir()));
  EXPECT_EQ(fs::path(*icon_name).filename().string().rfind("tallowin-tray-", 0), 0u) << *icon_name;
  EXPECT_TRUE(icon_file_removed);

  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[SystemTray] 托盘已停止"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), NO_HOST_LINE), 0);
  EXPECT_EQ(lines.front(), "[SystemTray] 托盘已异步启动");
}

TEST_F(TrayDbusTest, WithoutAStatusNotifierHostTheTraySaysSoAndCarriesOn) {
  auto tray_facility = make_appindicator_tray();
  ASSERT_TRUE(tray_facility);
  TempDir install;
  Seen seen;
  SystemTray tray(TrayServices{tray_facility, std::make_shared<CairoImageLibrary>(), install.str(),
                               desktop_client::platform::linux_impl::name_current_thread});
  std::optional<CapturedStdout> out(std::in_place);
  tray.start_async();
  bool reported = false;
  const bool finished = run_gtk_while(
      [&] {
        reported = eventually([&] { return out->text().find(NO_HOST_LINE) != std::string::npos; });
      },
      20);
  tray.stop();
  run_gtk_while([] {}, 5);
  const auto lines = out->lines();
  out.reset();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(reported);
  EXPECT_EQ(lines, (std::vector<std::string>{"[SystemTray] 托盘已异步启动", NO_HOST_LINE,
                                                   "[SystemTray] 托盘已停止"}));
}

TEST(TrayFacilityLoading, AMissingLibraryGivesNoFacility) {
  EXPECT_EQ(make_appindicator_tray("libtallowin-no-such-indicator.so.1"), nullptr);
  // A library without the indicator's functions is refused too.
  EXPECT_EQ(make_appindicator_tray("libz.so.1"), nullptr);
  EXPECT_NE(make_appindicator_tray(), nullptr);
}

// ---- images ------------------------------------------------------------------------------------

bool same(Rgba a, Rgba b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

std::string text(Rgba c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," +
         std::to_string(c.a) + ")";
}

TEST(TrayImage, DrawnPictureIsAGreenDiscWithAWhiteRingOnTransparency) {
  // The tray's own drawing through cairo, caught by a fake tray facility.
  auto facility = std::make_shared<desktop_client::platform::fake::FakeTrayFacility>();
  TempDir install;
  SystemTray tray(TrayServices{facility, std::make_shared<CairoImageLibrary>(), install.str(), nullptr});
  {
    CapturedStdout quiet;
    tray.start_async();
    tray.stop();
  }
  auto icon = facility->last_icon();
  ASSERT_TRUE(icon);
  const Image& image = icon->image();
  ASSERT_EQ(image.width, 64);
  ASSERT_EQ(image.height, 64);

  const Rgba clear{0, 0, 0, 0}, disc{0x10, 0xB9, 0x81, 0xFF}, white{0xFF, 0xFF, 0xFF, 0xFF};
  struct Probe {
    int x, y;
    Rgba expected;
    const char* where;
  };
  for (const Probe& p : {Probe{0, 0, clear, "corner"}, Probe{63, 0, clear, "corner"},
                         Probe{0, 63, clear, "corner"}, Probe{63, 63, clear, "corner"},
                         Probe{32, 1, clear, "above the disc"}, Probe{10, 32, disc, "disc"},
                         Probe{32, 17, white, "ring"}, Probe{46, 32, white, "ring"},
                         Probe{32, 32, disc, "centre"}, Probe{32, 22, disc, "inside the ring"},
                         Probe{32, 55, disc, "disc below the ring"}}) {
    EXPECT_TRUE(same(image.at(p.x, p.y), p.expected))
        << p.where << " (" << p.x << "," << p.y << ") is " << text(image.at(p.x, p.y));
  }
  EXPECT_TRUE(icon->wait_until_finished(5.0));
}

TEST(TrayImage, OpensPngAndIcoFilesAndRefusesOtherFiles) {
  const char* source = std::getenv("TALLOWIN_SOURCE_DIR");
  ASSERT_TRUE(source);
  const fs::path assets = fs::path(source) / "assets";
  TempDir dir;
  testsupport::write_file(dir / "icon.png", "not a picture at all\n");
  testsupport::write_file(dir / "empty.png", "");
  CairoImageLibrary images;

  for (const char* name : {"icon.png", "icon.ico", "favicon-256.png"}) {
    SCOPED_TRACE(name);
    Image image = images.open((assets / name).string());
    EXPECT_GT(image.width, 0);
    EXPECT_GT(image.height, 0);
    EXPECT_EQ(image.pixels.size(), static_cast<std::size_t>(image.width) * image.height * 4);
  }
  for (const fs::path& bad : {dir / "icon.png", dir / "empty.png", dir / "missing.png", dir.path()}) {
    SCOPED_TRACE(bad.string());
    EXPECT_THROW(images.open(bad.string()), std::exception);
  }
}

TEST(TrayImage, AnOpenedPictureWithoutAlphaBecomesOpaqueRgba) {
  // Three RGB pixels per row: gdk-pixbuf pads such rows, which the copy must skip.
  const std::vector<std::uint8_t> rgb = {10, 20, 30, 40, 50, 60, 70, 80, 90,
                                         1,  2,  3,  4,  5,  6,  250, 251, 252};
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  ASSERT_TRUE(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  ASSERT_GT(stride, 9);
  std::memcpy(gdk_pixbuf_get_pixels(pixbuf), rgb.data(), 9);
  std::memcpy(gdk_pixbuf_get_pixels(pixbuf) + stride, rgb.data() + 9, 9);
  TempDir dir;
  const std::string file = (dir / "rgb.png").string();
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);

  const Image image = CairoImageLibrary().open(file);
  ASSERT_EQ(image.width, 3);
  ASSERT_EQ(image.height, 2);
  EXPECT_EQ(image.pixels, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255,
                                                     1, 2, 3, 255, 4, 5, 6, 255, 250, 251, 252, 255}));
}

}  // namespace
