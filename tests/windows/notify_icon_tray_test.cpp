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

#include "desktop_client/platform/windows/win_threads.hpp"
#include "windows_test_support.hpp"

namespace {

using namespace desktop_client::platform;
using desktop_client::platform::windows_impl::to_utf8;
using namespace std::chrono_literals;

constexpr UINT CALLBACK_MESSAGE = WM_APP + 1;  // the tray window's notification message
constexpr UINT MN_GETHMENU_MESSAGE = 0x01E1;

// Polls cond every 20 ms for at most timeout.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

HWND own_window(const wchar_t* window_class, bool visible_only) {
  struct Search {
    const wchar_t* window_class;
    bool visible_only;
    HWND found = nullptr;
  } search{window_class, visible_only};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        wchar_t name[64] = {};
        ::GetClassNameW(window, name, 64);
        if (pid == ::GetCurrentProcessId() && std::wstring(name) == s->window_class &&
            (!s->visible_only || ::IsWindowVisible(window))) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

struct MenuView {
  std::vector<std::string> labels;
  int default_position = -1;
};

// Opens the icon's context menu the way the notification area asks for it and reads it.
MenuView open_menu(HWND tray_window, HWND* menu_window) {
  ::PostMessageW(tray_window, CALLBACK_MESSAGE, MAKEWPARAM(10, 10), MAKELPARAM(WM_CONTEXTMENU, 1));
  MenuView view;
  if (!eventually([&] { return (*menu_window = own_window(L"#32768", true)) != nullptr; })) return view;
  auto menu = reinterpret_cast<HMENU>(::SendMessageW(*menu_window, MN_GETHMENU_MESSAGE, 0, 0));
  const UINT default_id = ::GetMenuDefaultItem(menu, FALSE, 0);
  for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
    wchar_t text[128] = {};
    ::GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
    view.labels.push_back(to_utf8(text));
    if (default_id != static_cast<UINT>(-1) && ::GetMenuItemID(menu, i) == default_id) view.default_position = i;
  }
  return view;
}

void press(HWND window, UINT key) {
  ::PostMessageW(window, WM_KEYDOWN, key, 0);
  ::PostMessageW(window, WM_KEYUP, key, 0xC0000000);
}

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
  auto record = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(what + "@" + windows_impl::current_thread_name());
  };
  std::vector<TrayMenuEntry> entries(6);
  entries[0] = {false, [] { return std::string("打开Tallowin"); }, [&] { record("open"); }, true};
  entries[1].separator = true;
  entries[2] = {false, [&] { return std::string(watch ? "✓ " : "  ") + "文件监控"; },
                [&] {
                  watch = !watch;
                  record("watch");
                  icon->update_menu();
                },
                false};
  entries[3] = {false, [] { return std::string("设置"); }, [&] { throw std::runtime_error("boom"); }, false};
  entries[4].separator = true;
  entries[5] = {false, [] { return std::string("退出"); }, [&] {
                  record("quit");
                  icon->stop();
                },
                false};
  icon = windows_impl::make_notify_icon_tray()->create_icon("Kestrune", green_image(), "Tallowin - 研发费用合规助手",
                                                           std::move(entries));
  std::atomic<bool> loop_ended{false};
  std::thread loop([&] {
    windows_impl::name_current_thread("system-tray");
    icon->run();
    loop_ended = true;
  });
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
  EXPECT_TRUE(eventually([&] {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = tray;
    data.uID = 1;
    return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
  }));

  // A click on the icon runs the default entry; the button-up wine also sends does nothing.
  ::PostMessageW(tray, CALLBACK_MESSAGE, 0, MAKELPARAM(WM_LBUTTONUP, 1));
  ::PostMessageW(tray, CALLBACK_MESSAGE, 0, MAKELPARAM(NIN_SELECT, 1));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !calls.empty();
  }));

  HWND menu_window = nullptr;
  MenuView first = open_menu(tray, &menu_window);
  ASSERT_NE(menu_window, nullptr);
  EXPECT_EQ(first.labels, (std::vector<std::string>{"打开Tallowin", "", "✓ 文件监控", "设置", "", "退出"}));
  EXPECT_EQ(first.default_position, 0);
  // Down twice passes over the separator to the watch entry.
  press(menu_window, VK_DOWN);
  press(menu_window, VK_DOWN);
  press(menu_window, VK_RETURN);
  ASSERT_TRUE(eventually([&] { return !watch.load() && own_window(L"#32768", true) == nullptr; }));

  MenuView second;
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
  press(menu_window, VK_UP);
  press(menu_window, VK_RETURN);
  ASSERT_TRUE(eventually([&] { return loop_ended.load(); }));
  loop.join();

  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(calls, (std::vector<std::string>{"open@system-tray", "watch@system-tray", "quit@system-tray"}));
}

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

  Image wrong;
  wrong.width = 4;
  wrong.height = 4;
  EXPECT_THROW(tray->create_icon("bad", wrong, "tip", {}), std::invalid_argument);
}

}  // namespace
