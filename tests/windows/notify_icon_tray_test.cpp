/*
 * Tests the Windows notification-area tray. An icon is made with a title, image, tooltip and menu
 * entries, and its run loop goes on a thread of its own. The test plays the shell's part by
 * posting the tray window's callback message and keys to the popup menu. It checks that actions
 * run on the tray thread, that labels are read again after update_menu, that a throwing action
 * leaves the loop running, and that stop works both before and during run. A last test checks how
 * an image is scaled to the small icon size.
 */
#include "desktop_client/platform/windows/notify_icon_tray.hpp"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/platform/windows/win_icons.hpp"
#include "desktop_client/platform/windows/win_threads.hpp"
#include "notification_area_support.hpp"
#include "windows_test_support.hpp"

namespace {

using namespace desktop_client::platform;
using desktop_client::platform::windows_impl::to_utf8;
using namespace std::chrono_literals;

using wintest::eventually;
using wintest::MenuView;
using wintest::open_menu;
using wintest::own_window;
using wintest::press;
constexpr UINT CALLBACK_MESSAGE = wintest::TRAY_CALLBACK_MESSAGE;

// A 32 x 32 RGBA image: every pixel has green 185 and alpha 255, with red and blue left at zero.
Image green_image() {
  Image image;
  image.width = image.height = 32;
  image.pixels.resize(32 * 32 * 4);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i + 1] = 185;
    image.pixels[i + 3] = 255;
  }
  return image;
}

TEST(NotifyIconTray, MenuActionsRunOnTheTrayThreadAndLabelsFollowUpdates) {
  std::mutex mutex;
  std::vector<std::string> calls;  // "<entry>@<thread name>"
  std::atomic<bool> watch{true};
  std::unique_ptr<TrayIcon> icon;
  // Actions run on the tray thread while the test thread reads calls, so both sides take the
  // mutex.
  auto record = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(what + "@" + windows_impl::current_thread_name());
  };
  std::vector<TrayMenuEntry> entries(6);
  // The braces follow the order separator flag, label function, action, default flag. Entry 0 is
  // the default, as default_position 0 checks later.
  entries[0] = {false, [] { return std::string("打开Tallowin"); }, [&] { record("open"); }, true};
  entries[1].separator = true;
  // The label is computed from watch each time it is read. After the action flips watch,
  // update_menu makes the next opening show "  文件监控" instead of "✓ 文件监控".
  entries[2] = {false, [&] { return std::string(watch ? "✓ " : "  ") + "文件监控"; },
                [&] {
                  watch = !watch;
                  record("watch");
                  icon->update_menu();
                },
                false};
  // Throws so the test can see that a failing action neither ends the loop nor gets recorded.
  entries[3] = {false, [] { return std::string("设置"); }, [&] { throw std::runtime_error("boom"); }, false};
  entries[4].separator = true;
  entries[5] = {false, [] { return std::string("退出"); }, [&] {
                  record("quit");
                  icon->stop();
                },
                false};
  // The actions capture icon by reference. They run only after run() starts, which is after icon
  // is set here.
  icon = windows_impl::make_notify_icon_tray()->create_icon("Kestrune", green_image(), "Tallowin - 研发费用合规助手",
                                                           std::move(entries));
  std::atomic<bool> loop_ended{false};
  std::thread loop([&] {
    // Names the thread before run, so every recorded call ends in "@system-tray".
    windows_impl::name_current_thread("system-tray");
    icon->run();
    loop_ended = true;
  });
  // If an ASSERT returns early, this stops the loop and joins it. Destroying a joinable
  // std::thread would terminate the process, and the loop uses locals of this test.
  struct Joiner {
    std::thread& t;
    std::unique_ptr<TrayIcon>& icon;
    ~Joiner() {
      icon->stop();
      if (t.joinable()) t.join();
    }
  } joiner{loop, icon};

  HWND tray = nullptr;
  ASSERT_TRUE(eventually([&] { return (tray = own_window(windows_impl::TRAY_WINDOW_CLASS, false)) != nullptr; }));
  wchar_t title[64] = {};
  ::GetWindowTextW(tray, title, 64);
  EXPECT_EQ(to_utf8(title), "Kestrune");
  // The icon is in the notification area: the shell knows it by its window and id.
  EXPECT_TRUE(eventually([&] { return wintest::icon_known(tray, 1); }));

  // A click on the icon runs the default entry; the button-up wine also sends does nothing.
  ::PostMessageW(tray, CALLBACK_MESSAGE, 0, MAKELPARAM(WM_LBUTTONUP, 1));
  ::PostMessageW(tray, CALLBACK_MESSAGE, 0, MAKELPARAM(NIN_SELECT, 1));
  // The posted select runs the default entry, so the first recorded call is "open".
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !calls.empty();
  }));

  HWND menu_window = nullptr;
  MenuView first = open_menu(tray, &menu_window);
  ASSERT_NE(menu_window, nullptr);
  // Separators read back as empty labels.
  EXPECT_EQ(first.labels, (std::vector<std::string>{"打开Tallowin", "", "✓ 文件监控", "设置", "", "退出"}));
  EXPECT_EQ(first.default_position, 0);
  // Down twice passes over the separator to the watch entry.
  press(menu_window, VK_DOWN);
  press(menu_window, VK_DOWN);
  press(menu_window, VK_RETURN);
  // Waits for both the toggle and the menu closing, so the next open_menu does not find the old
  // menu.
  ASSERT_TRUE(eventually([&] { return !watch.load() && own_window(L"#32768", true) == nullptr; }));

  MenuView second;
  // The menu may still show the old label. In that case it is closed with Escape and opened again,
  // for up to 10 s.
  ASSERT_TRUE(eventually([&] {
    second = open_menu(tray, &menu_window);
    if (second.labels.size() > 2 && second.labels[2] == "  文件监控") return true;
    press(menu_window, VK_ESCAPE);
    eventually([&] { return own_window(L"#32768", true) == nullptr; });
    return false;
  }));
  // The settings entry fails; the loop carries on and the quit entry still works.
  press(menu_window, VK_DOWN);
  press(menu_window, VK_DOWN);
  press(menu_window, VK_DOWN);
  press(menu_window, VK_RETURN);
  eventually([&] { return own_window(L"#32768", true) == nullptr; });
  menu_window = nullptr;
  open_menu(tray, &menu_window);
  ASSERT_NE(menu_window, nullptr);
  // Up with no item highlighted goes to the last entry, 退出, whose action calls stop and so ends
  // run.
  press(menu_window, VK_UP);
  press(menu_window, VK_RETURN);
  ASSERT_TRUE(eventually([&] { return loop_ended.load(); }));
  loop.join();

  std::lock_guard<std::mutex> lock(mutex);
  // The settings entry threw before recording, so only three calls appear, all from the tray
  // thread.
  EXPECT_EQ(calls, (std::vector<std::string>{"open@system-tray", "watch@system-tray", "quit@system-tray"}));
}

// A stop before run makes run return at once; a second run then throws logic_error. A stop during
// run must return within 500 ms, and the loop's window must be gone after the join.
TEST(NotifyIconTray, StopBeforeAndDuringRunNeverWaitsForTheLoop) {
  auto tray = windows_impl::make_notify_icon_tray();
  auto early = tray->create_icon("early", green_image(), "tip", {});
  early->stop();
  early->run();  // returns at once: stopped before it began
  EXPECT_THROW(early->run(), std::logic_error);

  auto icon = tray->create_icon("later", green_image(), "tip", {});
  std::thread loop([&] { icon->run(); });
  ASSERT_TRUE(eventually([&] { return own_window(windows_impl::TRAY_WINDOW_CLASS, false) != nullptr; }));
  const auto before = std::chrono::steady_clock::now();
  icon->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  loop.join();
  EXPECT_EQ(own_window(windows_impl::TRAY_WINDOW_CLASS, false), nullptr);

  // Width and height are 4 but there are no pixel bytes, so create_icon rejects the image.
  Image wrong;
  wrong.width = 4;
  wrong.height = 4;
  EXPECT_THROW(tray->create_icon("bad", wrong, "tip", {}), std::invalid_argument);
}

// The notification area draws the tray icon at the system's small icon size: the image is
// scaled to it here, each pixel the alpha-weighted average of the area under it.
TEST(TrayIconImage, ScaledToTheSystemsSmallIconSize) {
  const int small = ::GetSystemMetrics(SM_CXSMICON);
  Image drawn;  // the drawn 64 x 64 picture's size
  drawn.width = drawn.height = 64;
  drawn.pixels.assign(64 * 64 * 4, 0);
  HICON icon = windows_impl::icon_from_image(drawn, small, ::GetSystemMetrics(SM_CYSMICON));
  ICONINFO info{};
  // GetIconInfo hands back copies of the colour and mask bitmaps, which are deleted below along
  // with the icon.
  ASSERT_TRUE(::GetIconInfo(icon, &info));
  BITMAP bitmap{};
  ::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
  EXPECT_EQ(bitmap.bmWidth, small);
  EXPECT_EQ(bitmap.bmHeight, ::GetSystemMetrics(SM_CYSMICON));
  ::DeleteObject(info.hbmColor);
  ::DeleteObject(info.hbmMask);
  ::DestroyIcon(icon);

  // Repeats the pattern over the pixels in row order. With two entries and an even row length,
  // each row alternates starting with the first.
  auto image_of = [](int size, const std::vector<Rgba>& pattern) {
    Image image;
    image.width = image.height = size;
    for (int i = 0; i < size * size; ++i) {
      const Rgba& p = pattern[static_cast<std::size_t>(i) % pattern.size()];
      image.pixels.insert(image.pixels.end(), {p.r, p.g, p.b, p.a});
    }
    return image;
  };
  const struct {
    const char* what;
    Image image;
    int size;
    Rgba expected;
  } cases[] = {
      {"opaque colour stays", image_of(64, {{16, 185, 129, 255}}), 16, {16, 185, 129, 255}},
      {"transparent pixels lend no colour", image_of(64, {{255, 255, 255, 255}, {0, 0, 0, 0}}), 16, {255, 255, 255, 128}},
      {"uneven factor", image_of(48, {{16, 185, 129, 255}}), 20, {16, 185, 129, 255}},
      {"larger", image_of(16, {{16, 185, 129, 255}}), 24, {16, 185, 129, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Image out = windows_impl::scaled_image(c.image, c.size, c.size);
    ASSERT_EQ(out.width, c.size);
    ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(c.size * c.size * 4));
    // Checked at both corners and at one inner point, for example (8, 5) when the size is 16.
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{c.size / 2, c.size / 3}, std::pair{c.size - 1, c.size - 1}}) {
      const Rgba p = out.at(x, y);
      EXPECT_EQ(p.r, c.expected.r);
      EXPECT_EQ(p.g, c.expected.g);
      EXPECT_EQ(p.b, c.expected.b);
      // Alpha may differ by 1 from rounding, as in the 127.5 case.
      EXPECT_NEAR(p.a, c.expected.a, 1);
    }
  }
}

}  // namespace
