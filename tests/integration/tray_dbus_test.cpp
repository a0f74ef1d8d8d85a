// The tray on the real Linux facilities: AppIndicator exports the item and its menu on the
// session bus (this test runs with its own bus and X display), a small StatusNotifierWatcher
// written here plays the desktop's part, and the menu is read and clicked over D-Bus the way a
// panel does.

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
#include "integration/sni_watcher_standin.hpp"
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

// On quit the process ends right after stop(), so the GTK thread gets no later turn.
TEST_F(TrayDbusTest, StopRemovesTheImageFileBeforeTheGtkThreadRuns) {
  auto tray_facility = make_appindicator_tray();
  ASSERT_TRUE(tray_facility);
  const std::string prefix = "tallowin-tray-" + std::to_string(::getpid()) + "-";
  const auto icon_files = [&] {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(g_get_user_runtime_dir())) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) files.push_back(entry.path());
    }
    return files;
  };
  const auto before = icon_files();
  Image image;
  image.width = 2;
  image.height = 2;
  image.pixels.assign(16, 0xff);
  auto icon = tray_facility->create_icon("tallowin-file-test", image, "tip", {});
  const auto created = icon_files();
  ASSERT_EQ(created.size(), before.size() + 1);
  icon->stop();
  EXPECT_EQ(icon_files(), before);
  icon.reset();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }  // runs the posted teardown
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
