// The tray on the real Linux facilities: the item and its menu are served on the session bus
// (this test runs with its own bus and X display), a small StatusNotifierWatcher written here
// plays the desktop's part, and the item is clicked and its menu read and clicked over D-Bus
// the way a panel does.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/core/system_tray.hpp"
#include "desktop_client/platform/fake/fake_tray.hpp"
#include "desktop_client/platform/linux/cairo_images.hpp"
#include "desktop_client/platform/linux/linux_platform.hpp"
#include "desktop_client/platform/linux/sni_tray.hpp"
#include "integration/sni_watcher_standin.hpp"
#include "support/support.hpp"

namespace {

using desktop_client::core::SystemTray;
using desktop_client::core::TrayServices;
using desktop_client::platform::Image;
using desktop_client::platform::Rgba;
using desktop_client::platform::linux_impl::CairoImageLibrary;
using desktop_client::platform::TrayMenuEntry;
using desktop_client::platform::linux_impl::make_sni_tray;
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

using sni::call;
using sni::click;
using sni::item_property;
using sni::MenuEntry;
using sni::read_menu;
using sni::texts;
using sni::WatcherStandIn;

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
  ASSERT_TRUE(facilities.tray);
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
  std::optional<std::vector<sni::Pixmap>> pixmaps;
  std::vector<std::string> after_clicks;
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
        pixmaps = sni::item_pixmaps(watcher.bus(), name, path, &failure);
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
        // So does a plain click on the icon.
        reply = call(watcher.bus(), name, path, "org.kde.StatusNotifierItem", "Activate",
                     g_variant_new("(ii)", 0, 0), nullptr, &failure);
        if (reply) g_variant_unref(reply);
        eventually([&] { return seen.size() >= 5; });
        click(watcher.bus(), name, *menu_path, settings_id, &failure);
        eventually([&] { return seen.size() >= 6; });
        click(watcher.bus(), name, *menu_path, quit_id, &failure);
        eventually([&] { return seen.size() >= 7; });
        after_clicks = seen.snapshot();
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
                                      "show@system-tray", "show@system-tray", "show@system-tray",
                                      "settings@system-tray", "quit@system-tray"}));
  EXPECT_EQ(title, std::optional<std::string>("Tallowin - 研发费用合规助手"));

  // The drawn picture travels in the item itself, ARGB in network order; no file names it, so
  // none can be left behind by a run that is killed.
  EXPECT_EQ(icon_name, std::optional<std::string>(""));
  ASSERT_TRUE(pixmaps) << failure;
  const auto full = std::find_if(pixmaps->begin(), pixmaps->end(),
                                 [](const sni::Pixmap& p) { return p.width == 64 && p.height == 64; });
  ASSERT_NE(full, pixmaps->end());
  ASSERT_EQ(full->argb.size(), 64u * 64u * 4u);
  const auto argb_at = [&](int x, int y) {
    const auto* p = &full->argb[(static_cast<std::size_t>(y) * 64 + static_cast<std::size_t>(x)) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(argb_at(32, 32), (std::vector<int>{0xFF, 0x10, 0xB9, 0x81}));  // the disc
  EXPECT_EQ(argb_at(0, 0)[0], 0);                                          // transparent corner
  for (const auto& p : *pixmaps) {
    EXPECT_EQ(p.argb.size(), static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 4);
    EXPECT_LE(p.width, 64);
  }
  EXPECT_GT(pixmaps->size(), 1u) << "smaller sizes for panels";
  for (const auto& entry : fs::directory_iterator(g_get_user_runtime_dir())) {
    EXPECT_NE(entry.path().filename().string().rfind("tallowin-tray-", 0), 0u) << entry.path();
  }

  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[SystemTray] 托盘已停止"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), NO_HOST_LINE), 0);
  EXPECT_EQ(lines.front(), "[SystemTray] 托盘已异步启动");
}

TEST_F(TrayDbusTest, WithoutAStatusNotifierHostTheTraySaysSoAndCarriesOn) {
  auto tray_facility = make_sni_tray();
  TempDir install;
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

// Runs an icon's loop on a thread named like the program's tray thread; stops and joins it
// at the end of the scope.
class IconLoop {
 public:
  explicit IconLoop(desktop_client::platform::TrayIcon& icon)
      : icon_(icon), thread_([this] {
          desktop_client::platform::linux_impl::name_current_thread("system-tray");
          icon_.run();
        }) {}
  ~IconLoop() {
    icon_.stop();
    thread_.join();
  }
  IconLoop(const IconLoop&) = delete;
  IconLoop& operator=(const IconLoop&) = delete;

 private:
  desktop_client::platform::TrayIcon& icon_;
  std::thread thread_;
};

Image tiny_image() {
  Image image;
  image.width = 2;
  image.height = 2;
  image.pixels.assign(16, 0xff);
  return image;
}

// Runs fn on the GTK (main) thread and waits for it; false when it did not run in time.
bool on_gtk(std::function<void()> fn) {
  struct Task {
    std::function<void()> fn;
    std::promise<void> done;
  };
  auto task = std::make_shared<Task>();
  task->fn = std::move(fn);
  auto future = task->done.get_future();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& t = *static_cast<std::shared_ptr<Task>*>(data);
        t->fn();
        t->done.set_value();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Task>(task), [](gpointer data) { delete static_cast<std::shared_ptr<Task>*>(data); });
  return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// GTK thread: the menu that is popped up on screen now, if any.
GtkWidget* open_popup_menu() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (gtk_window_get_window_type(GTK_WINDOW(w->data)) == GTK_WINDOW_POPUP &&
        gtk_widget_get_visible(GTK_WIDGET(w->data)) && child && GTK_IS_MENU(child)) {
      found = child;
    }
  }
  g_list_free(windows);
  return found;
}

std::vector<GtkWidget*> menu_items(GtkWidget* menu) {
  std::vector<GtkWidget*> items;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) items.push_back(GTK_WIDGET(c->data));
  g_list_free(children);
  return items;
}

// A panel that has no menu of its own asks the item to show it: the menu pops up at the
// pointer, and its choice runs on the tray thread like any other.
TEST_F(TrayDbusTest, ContextMenuPopsTheMenuUpAndItsChoiceRunsOnTheTrayThread) {
  WatcherStandIn watcher(WatcherStandIn::Serving::own_thread);
  ASSERT_TRUE(watcher.owned());
  Seen seen;
  std::vector<TrayMenuEntry> entries(3);
  entries[0].label = [] { return std::string("打开"); };
  entries[0].action = [&] { seen.add("open"); };
  entries[0].is_default = true;
  entries[1].separator = true;
  entries[2].label = [] { return std::string("设置"); };
  entries[2].action = [&] { seen.add("settings"); };
  auto icon = make_sni_tray()->create_icon("popup-test", tiny_image(), "tip", std::move(entries));
  IconLoop loop(*icon);

  std::string failure;
  std::vector<std::string> labels;
  bool closed_after_stop = false;
  const bool finished = run_gtk_while(
      [&] {
        auto item = watcher.wait_for_item(10.0);
        if (!item) {
          failure = "the item never registered";
          return;
        }
        GVariant* reply = call(watcher.bus(), item->first, item->second, "org.kde.StatusNotifierItem",
                               "ContextMenu", g_variant_new("(ii)", 10, 10), nullptr, &failure);
        if (!reply) return;
        g_variant_unref(reply);
        eventually([&] {
          bool open = false;
          on_gtk([&] { open = open_popup_menu() != nullptr; });
          return open;
        });
        on_gtk([&] {
          GtkWidget* menu = open_popup_menu();
          if (!menu) return;
          for (GtkWidget* item : menu_items(menu)) {
            labels.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
          }
          gtk_menu_item_activate(GTK_MENU_ITEM(menu_items(menu).back()));
          gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
        });
        eventually([&] { return seen.size() >= 1; });
        // A second popup stays open until the icon stops, which closes it.
        reply = call(watcher.bus(), item->first, item->second, "org.kde.StatusNotifierItem",
                     "ContextMenu", g_variant_new("(ii)", 10, 10), nullptr, &failure);
        if (reply) g_variant_unref(reply);
        eventually([&] {
          bool open = false;
          on_gtk([&] { open = open_popup_menu() != nullptr; });
          return open;
        });
        icon->stop();
        closed_after_stop = eventually([&] {
          bool open = true;
          on_gtk([&] { open = open_popup_menu() != nullptr; });
          return !open;
        });
      },
      30);
  icon->stop();
  ASSERT_TRUE(finished) << failure;
  EXPECT_EQ(labels, (std::vector<std::string>{"打开", "-", "设置"})) << failure;
  EXPECT_EQ(seen.snapshot(), std::vector<std::string>{"settings@system-tray"});
  EXPECT_TRUE(closed_after_stop);
}

// Counts one D-Bus signal, delivered on a context the test iterates itself.
class SignalCounter {
 public:
  SignalCounter(GDBusConnection* bus, const char* interface, const char* member) : bus_(bus) {
    g_main_context_push_thread_default(context_);
    id_ = g_dbus_connection_signal_subscribe(
        bus, nullptr, interface, member, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) { ++static_cast<SignalCounter*>(data)->count_; },
        this, nullptr);
    g_main_context_pop_thread_default(context_);
  }
  ~SignalCounter() {
    g_dbus_connection_signal_unsubscribe(bus_, id_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  SignalCounter(const SignalCounter&) = delete;
  SignalCounter& operator=(const SignalCounter&) = delete;

  // Waits until at least n signals arrived.
  bool reaches(int n) {
    return eventually([&] {
      while (g_main_context_iteration(context_, FALSE)) {
      }
      return count_ >= n;
    }, 5.0);
  }
  int count() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    return count_;
  }

 private:
  GDBusConnection* bus_;
  GMainContext* context_ = g_main_context_new();
  guint id_ = 0;
  int count_ = 0;
};

std::optional<std::string> menu_error(GDBusConnection* bus, const std::string& name, const char* method,
                                      GVariant* args) {
  std::string failure;
  GVariant* reply = call(bus, name, "/MenuBar", "com.canonical.dbusmenu", method, args, nullptr, &failure);
  if (reply) {
    g_variant_unref(reply);
    return std::nullopt;
  }
  return failure;
}

// The menu as a panel drives it: labels computed on the tray thread when the panel is about to
// show the menu or the tray refreshes it, LayoutUpdated when they changed, clicks and events
// (also in groups) on entries, and clean refusals for ids that name no entry.
TEST(TrayMenuProtocol, PanelCallsOnTheMenuAndTheItem) {
  WatcherStandIn watcher(WatcherStandIn::Serving::own_thread);
  ASSERT_TRUE(watcher.owned());
  Seen seen;
  std::atomic<int> computed{0};
  std::mutex label_threads_mutex;
  std::vector<std::string> label_threads;
  std::vector<TrayMenuEntry> entries(4);
  entries[0].label = [] { return std::string("Open_it"); };
  entries[0].action = [&] { seen.add("open"); };
  entries[0].is_default = true;
  entries[1].separator = true;
  entries[2].label = [&] {
    std::lock_guard<std::mutex> lock(label_threads_mutex);
    label_threads.push_back(thread_name());
    return "n=" + std::to_string(++computed);
  };
  entries[2].action = [&] { seen.add("count"); };
  entries[3].label = [] { return std::string("fails"); };
  entries[3].action = [] { throw std::runtime_error("boom"); };
  auto icon = make_sni_tray()->create_icon("menu-test", tiny_image(), "tip", std::move(entries));
  std::optional<CapturedStdout> out(std::in_place);
  IconLoop loop(*icon);

  auto item = watcher.wait_for_item(10.0);
  ASSERT_TRUE(item);
  const std::string& name = item->first;
  GDBusConnection* bus = watcher.bus();
  std::string failure;
  EXPECT_EQ(item_property(bus, name, item->second, "Menu", &failure), std::optional<std::string>("/MenuBar"));
  EXPECT_EQ(item_property(bus, name, item->second, "Id", &failure), std::optional<std::string>("menu-test"));
  EXPECT_EQ(name.rfind("org.kde.StatusNotifierItem-", 0), 0u) << name;
  SignalCounter layout_updates(bus, "com.canonical.dbusmenu", "LayoutUpdated");

  auto menu = read_menu(bus, name, "/MenuBar", &failure);
  ASSERT_TRUE(menu) << failure;
  // An underscore would be an access-key mark: a literal one is doubled.
  EXPECT_EQ(texts(*menu), (std::vector<std::string>{"Open__it", "-", "n=1", "fails"}));

  // About to show the root: labels computed anew, and the panel told they changed.
  GVariant* reply = call(bus, name, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow",
                         g_variant_new("(i)", 0), "(b)", &failure);
  ASSERT_TRUE(reply) << failure;
  gboolean need_update = FALSE;
  g_variant_get(reply, "(b)", &need_update);
  g_variant_unref(reply);
  EXPECT_TRUE(need_update);
  EXPECT_TRUE(layout_updates.reaches(1));
  menu = read_menu(bus, name, "/MenuBar", &failure);
  ASSERT_TRUE(menu) << failure;
  EXPECT_EQ((*menu)[2].text, "n=2");

  // A refresh asked from another thread computes the labels on the tray thread.
  icon->update_menu();
  EXPECT_TRUE(layout_updates.reaches(2));
  {
    std::lock_guard<std::mutex> lock(label_threads_mutex);
    EXPECT_EQ(label_threads, (std::vector<std::string>(3, "system-tray")));
  }

  reply = call(bus, name, "/MenuBar", "com.canonical.dbusmenu", "GetProperty",
               g_variant_new("(is)", 1, "label"), "(v)", &failure);
  ASSERT_TRUE(reply) << failure;
  GVariant* label = nullptr;
  g_variant_get(reply, "(v)", &label);
  EXPECT_STREQ(g_variant_get_string(label, nullptr), "Open__it");
  g_variant_unref(label);
  g_variant_unref(reply);

  // Ids that name no entry are refused; events other than a click, and clicks on separators,
  // run nothing.
  for (GVariant* args : {g_variant_new("(isvu)", 99, "clicked", g_variant_new_int32(0), 0u),
                         g_variant_new("(isvu)", -1, "clicked", g_variant_new_int32(0), 0u)}) {
    EXPECT_TRUE(menu_error(bus, name, "Event", args).has_value());
  }
  EXPECT_TRUE(menu_error(bus, name, "AboutToShow", g_variant_new("(i)", 99)).has_value());
  const gchar* all_properties[] = {nullptr};
  EXPECT_TRUE(menu_error(bus, name, "GetLayout", g_variant_new("(ii^as)", 42, -1, all_properties)).has_value());
  EXPECT_TRUE(menu_error(bus, name, "GetProperty", g_variant_new("(is)", 1, "no-such-property")).has_value());
  EXPECT_FALSE(menu_error(bus, name, "Event", g_variant_new("(isvu)", 1, "hovered", g_variant_new_int32(0), 0u)).has_value());
  EXPECT_FALSE(menu_error(bus, name, "Event", g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u)).has_value());

  // A group of events: the bad id is reported, the good ones run in order.
  GVariantBuilder group;
  g_variant_builder_init(&group, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&group, "(isvu)", 4, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&group, "(isvu)", 77, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&group, "(isvu)", 3, "clicked", g_variant_new_int32(0), 0u);
  reply = call(bus, name, "/MenuBar", "com.canonical.dbusmenu", "EventGroup",
               g_variant_new("(a(isvu))", &group), "(ai)", &failure);
  ASSERT_TRUE(reply) << failure;
  GVariant* errors = g_variant_get_child_value(reply, 0);
  ASSERT_EQ(g_variant_n_children(errors), 1u);
  gint32 bad = 0;
  g_variant_get_child(errors, 0, "i", &bad);
  EXPECT_EQ(bad, 77);
  g_variant_unref(errors);
  g_variant_unref(reply);

  // The failing action did not end the loop: a click on the icon still runs the default entry.
  reply = call(bus, name, item->second, "org.kde.StatusNotifierItem", "Activate",
               g_variant_new("(ii)", 5, 5), nullptr, &failure);
  ASSERT_TRUE(reply) << failure;
  g_variant_unref(reply);
  EXPECT_TRUE(eventually([&] { return seen.size() >= 2; }, 5.0));
  EXPECT_EQ(seen.snapshot(), (std::vector<std::string>{"count@system-tray", "open@system-tray"}));
  const auto lines = out->lines();
  out.reset();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[SystemTray] 菜单操作失败: boom"), lines.end());
}

// A tray started before the desktop's watcher registers once one appears, and again with a
// watcher that was restarted.
TEST(TrayRegistration, TheItemRegistersWithEveryWatcherThatAppears) {
  auto icon = make_sni_tray()->create_icon("restart-test", tiny_image(), "tip", {});
  std::optional<CapturedStdout> out(std::in_place);
  IconLoop loop(*icon);

  EXPECT_TRUE(eventually([&] { return out->text().find(NO_HOST_LINE) != std::string::npos; }, 10.0));
  std::optional<WatcherStandIn> watcher(std::in_place, WatcherStandIn::Serving::own_thread);
  ASSERT_TRUE(watcher->owned());
  const auto first = watcher->wait_for_item(10.0);
  watcher.reset();
  watcher.emplace(WatcherStandIn::Serving::own_thread);
  ASSERT_TRUE(watcher->owned());
  const auto again = watcher->wait_for_item(10.0);
  const auto lines = out->lines();
  out.reset();
  ASSERT_TRUE(first);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  std::string failure;
  EXPECT_EQ(item_property(watcher->bus(), again->first, again->second, "Title", &failure),
            std::optional<std::string>("tip"))
      << failure;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), NO_HOST_LINE), 1);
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
