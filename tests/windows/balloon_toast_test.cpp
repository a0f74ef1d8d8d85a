#include "desktop_client/platform/windows/balloon_toast.hpp"
#include "desktop_client/platform/windows/notify_icon_tray.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "desktop_client/core/notification.hpp"
#include "support/support.hpp"
#include "notification_area_support.hpp"
#include "windows_test_support.hpp"

namespace {

using desktop_client::platform::Toast;
using desktop_client::platform::Image;
using desktop_client::platform::TrayIcon;
using desktop_client::platform::TrayMenuEntry;
using desktop_client::platform::windows_impl::make_balloon_toast;
using desktop_client::platform::windows_impl::make_notify_icon_tray;
using desktop_client::platform::windows_impl::offer_balloon_icon;
using desktop_client::platform::windows_impl::to_utf16;
using desktop_client::platform::windows_impl::to_utf8;
using desktop_client::platform::windows_impl::TRAY_WINDOW_CLASS;
using desktop_client::platform::windows_impl::withdraw_balloon_icon;
using namespace std::chrono_literals;

struct Call {
  DWORD message;
  NOTIFYICONDATAW data;
};

// Records the calls; its state outlives the test, since a facility's take-down timer may still
// call after the test has ended.
struct Recorder {
  struct State {
    std::mutex mutex;
    std::vector<Call> calls;
    BOOL answer = TRUE;
    DWORD error = ERROR_SUCCESS;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  BOOL& answer = state->answer;
  DWORD& error = state->error;

  desktop_client::platform::windows_impl::NotifyIconCall function() {
    return [state = state](DWORD message, NOTIFYICONDATAW* data) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->calls.push_back({message, *data});
      if (!state->answer) ::SetLastError(state->error);
      return state->answer;
    };
  }
  std::vector<Call> taken() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->calls;
  }
};

// A 16 x 16 icon file of one 32-bit image.
void write_icon(const std::filesystem::path& path) {
  std::vector<std::uint8_t> bytes = {0, 0, 1, 0, 1, 0,                // header: icon, one image
                                     16, 16, 0, 0, 1, 0, 32, 0};        // entry: size, planes, bits
  const std::uint32_t image_size = 40 + 16 * 16 * 4 + 16 * 4;
  const std::uint32_t offset = 6 + 16;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(image_size >> (8 * i)));
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  BITMAPINFOHEADER header{};
  header.biSize = 40;
  header.biWidth = 16;
  header.biHeight = 32;  // colour and mask
  header.biPlanes = 1;
  header.biBitCount = 32;
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&header);
  bytes.insert(bytes.end(), raw, raw + 40);
  for (int i = 0; i < 16 * 16; ++i) bytes.insert(bytes.end(), {129, 185, 16, 255});
  bytes.insert(bytes.end(), 16 * 4, 0);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

TEST(BalloonToast, BalloonCarriesTitleTextIconDurationAndSound) {
  wintest::TempFolder temp;
  const auto icon_file = temp.path() / L"图标.ico";
  write_icon(icon_file);
  Recorder recorder;
  auto facility = make_balloon_toast(recorder.function());

  struct Case {
    Toast toast;
    bool with_icon;
    unsigned timeout;
  };
  const std::string icon_path = to_utf8(icon_file.wstring());
  const std::vector<Case> cases = {
      {{"Kestrune Desktop", "📁 收到新文件", "报告.pdf\n正在自动处理...", false, icon_path, true}, true, 7000},
      {{"Kestrune Desktop", "❌ 错误", "后端启动失败，请检查配置", true, "", false}, false, 25000},
      {{"Kestrune Desktop", "文件监控", "x", false, to_utf8(temp.path().wstring()) + "\\missing.ico", true}, false, 7000},
  };
  for (const Case& c : cases) facility->show(c.toast);

  std::vector<Call> shows;
  for (const Call& call : recorder.taken()) {
    if (call.data.szInfoTitle[0] != L'\0') shows.push_back(call);
  }
  ASSERT_EQ(shows.size(), cases.size());
  EXPECT_EQ(shows[0].message, static_cast<DWORD>(NIM_ADD));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const NOTIFYICONDATAW& d = shows[i].data;
    const Toast& t = cases[i].toast;
    EXPECT_EQ(d.cbSize, sizeof(NOTIFYICONDATAW));
    EXPECT_TRUE(d.uFlags & NIF_INFO);
    EXPECT_EQ(to_utf8(d.szInfoTitle), t.title);
    EXPECT_EQ(to_utf8(d.szInfo), t.message);
    EXPECT_EQ(to_utf8(d.szTip), t.app_id);
    EXPECT_EQ(d.uTimeout, cases[i].timeout);
    // A balloon shows only on a visible icon.
    EXPECT_FALSE((d.uFlags & NIF_STATE) && (d.dwStateMask & d.dwState & NIS_HIDDEN));
    EXPECT_TRUE((d.uFlags & NIF_ICON) && d.hIcon != nullptr);
    EXPECT_EQ((d.dwInfoFlags & NIIF_NOSOUND) != 0, !t.default_sound_once);
    if (cases[i].with_icon) {
      EXPECT_EQ(d.dwInfoFlags & (NIIF_USER | NIIF_LARGE_ICON), static_cast<DWORD>(NIIF_USER | NIIF_LARGE_ICON));
      EXPECT_NE(d.hBalloonIcon, nullptr);
    } else {
      EXPECT_EQ(d.dwInfoFlags & NIIF_ICON_MASK, static_cast<DWORD>(NIIF_INFO));
    }
    EXPECT_NE(d.hWnd, nullptr);
  }
}

TEST(BalloonToast, LongTextsAreCutToTheFieldsAndRefusalThrows) {
  Recorder recorder;
  auto facility = make_balloon_toast(recorder.function());
  std::string long_title;
  for (int i = 0; i < 40; ++i) long_title += "😀";  // surrogate pairs across the field's end
  facility->show({"Kestrune Desktop", long_title, std::string(600, 'm'), false, "", true});
  const Call call = recorder.taken().front();
  const std::wstring title = call.data.szInfoTitle;
  EXPECT_LT(title.size(), std::size(call.data.szInfoTitle));
  EXPECT_FALSE(IS_HIGH_SURROGATE(title.back()));
  EXPECT_EQ(std::wstring(call.data.szInfo).size(), std::size(call.data.szInfo) - 1);

  recorder.answer = FALSE;
  recorder.error = ERROR_TIMEOUT;
  auto refused = make_balloon_toast(recorder.function());
  try {
    refused->show({"Kestrune Desktop", "t", "m", false, "", true});
    FAIL() << "a refused balloon must fail the toast";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
  }
}

// A balloon the notification area refuses becomes the toast service's failure line; the next
// toast tries again and shows.
TEST(BalloonToast, RefusedBalloonGivesTheFailureLineAndTheNextOneShows) {
  Recorder recorder;
  recorder.answer = FALSE;
  recorder.error = ERROR_TIMEOUT;
  wintest::TempFolder install;
  desktop_client::core::NotificationManager manager(make_balloon_toast(recorder.function()), install.utf8());
  std::vector<std::string> lines;
  {
    testsupport::CapturedStdout out;
    manager.show_error("后端启动失败，请检查配置");
    lines = out.lines();
  }
  ASSERT_EQ(lines.size(), 1u);
  const std::string head = "[Notification] 显示通知失败: the notification area refused the balloon: ";
  EXPECT_EQ(lines[0].substr(0, head.size()), head) << lines[0];
  EXPECT_GT(lines[0].size(), head.size()) << "the system's message follows";

  recorder.answer = TRUE;
  {
    testsupport::CapturedStdout out;
    manager.show("文件监控", "文件监控已开启");
    EXPECT_TRUE(out.lines().empty());
  }
  const auto calls = recorder.taken();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(to_utf8(calls.back().data.szInfo), "文件监控已开启");
}

// While the tray offers its icon, the balloon is that icon's: only the balloon's fields change
// (the tray keeps its image, tip and menu), and its take-down empties the text of that icon.
// Without it, or once withdrawn, the facility's own icon carries the balloon and is deleted
// when the time is up.
TEST(BalloonToast, TrayIconCarriesTheBalloonWhileOfferedOwnIconOtherwise) {
  Recorder recorder;
  auto facility = make_balloon_toast(recorder.function(), {150, 300});
  const HWND tray = reinterpret_cast<HWND>(0x4242);  // the recorder never asks the shell
  offer_balloon_icon(tray, 7);
  facility->show({"Kestrune Desktop", "文件监控", "文件监控已开启", false, "", true});
  withdraw_balloon_icon(tray, 7);
  facility->show({"Kestrune Desktop", "文件监控", "文件监控已关闭", false, "", true});

  std::vector<Call> calls;
  ASSERT_TRUE(wintest::eventually([&] {
    calls = recorder.taken();
    return calls.size() >= 3 && calls.back().message == NIM_DELETE;
  }));
  ASSERT_EQ(calls.size(), 3u);
  const NOTIFYICONDATAW& on_tray = calls[0].data;
  EXPECT_EQ(calls[0].message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_EQ(on_tray.hWnd, tray);
  EXPECT_EQ(on_tray.uID, 7u);
  EXPECT_EQ(on_tray.uFlags, static_cast<UINT>(NIF_INFO));
  EXPECT_EQ(to_utf8(on_tray.szInfo), "文件监控已开启");
  const NOTIFYICONDATAW& own = calls[1].data;
  EXPECT_EQ(calls[1].message, static_cast<DWORD>(NIM_ADD));
  EXPECT_NE(own.hWnd, tray);
  EXPECT_EQ(to_utf8(own.szInfo), "文件监控已关闭");
  EXPECT_EQ(calls[2].data.hWnd, own.hWnd);
  EXPECT_EQ(calls[2].data.uID, own.uID);

  // The tray offered again: a balloon on it is taken down by an empty text, the icon stays.
  Recorder second;
  auto on_tray_only = make_balloon_toast(second.function(), {150, 300});
  offer_balloon_icon(tray, 7);
  on_tray_only->show({"Kestrune Desktop", "t", "m", false, "", true});
  EXPECT_TRUE(wintest::eventually([&] { return second.taken().size() >= 2; }));
  withdraw_balloon_icon(tray, 7);
  const auto taken = second.taken();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_EQ(taken[1].data.hWnd, tray);
  EXPECT_EQ(taken[1].data.uFlags, static_cast<UINT>(NIF_INFO));
  EXPECT_EQ(taken[1].data.szInfo[0], L'\0');
}

// Balloons are looked for where wine shows them: a tooltip window of its shell's process.
bool display_shows_balloons() { return wintest::under_wine(); }
constexpr const char* kNoBalloonWindow =
    "Windows shows balloons as notifications of its own, not as windows a test can find; wine "
    "shows them as tooltip windows";

// Long enough for the shell to show the balloon after one of another program that is up.
constexpr desktop_client::platform::windows_impl::BalloonTimes kDisplayTimes{10000, 20000};

// A unique text, so balloons of other test programs on the same display never count.
std::string unique_text(const char* what) {
  return std::string(what) + " " + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
}

// Without the tray the toast service's own icon is visible while its balloon is up, the
// balloon appears on the display, and both are gone when the time is up.
TEST(BalloonToastOnDisplay, OwnVisibleIconCarriesTheBalloonUntilItsTimeIsUp) {
  if (!display_shows_balloons()) GTEST_SKIP() << kNoBalloonWindow;
  auto facility = make_balloon_toast({}, kDisplayTimes);
  const std::string text = unique_text("收到新文件");
  facility->show({"Kestrune Desktop", "📁 收到新文件", text, false, "", true});
  const HWND own = wintest::own_window(L"TallowinToastWindow", false);
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(wintest::icon_known(own, 1));
  // The shell shows one balloon at a time; another program's may be up for a while first.
  EXPECT_TRUE(wintest::eventually([&] { return wintest::balloon_shown(to_utf16(text)); }, 40s));
  EXPECT_TRUE(wintest::eventually([&] { return !wintest::icon_known(own, 1); }, 30s)) << "the icon stayed";
  EXPECT_TRUE(wintest::eventually([&] { return !wintest::balloon_shown(to_utf16(text)); }, 30s));
}

// With the tray running, the balloon is the tray icon's: it appears on the display, the
// toast service adds no icon of its own, and the tray's icon and menu stay as they were.
TEST(BalloonToastOnDisplay, WithTheTrayRunningTheBalloonIsTheTrayIcons) {
  if (!display_shows_balloons()) GTEST_SKIP() << kNoBalloonWindow;
  std::vector<TrayMenuEntry> entries(2);
  entries[0] = {false, [] { return std::string("打开Tallowin"); }, [] {}, true};
  entries[1] = {false, [] { return std::string("退出"); }, [] {}, false};
  Image image;
  image.width = image.height = 64;
  image.pixels.assign(64 * 64 * 4, 200);
  auto icon = make_notify_icon_tray()->create_icon("Kestrune", image, "Tallowin - 研发费用合规助手", std::move(entries));
  std::thread loop([&] { icon->run(); });
  struct Joiner {
    std::thread& loop;
    std::unique_ptr<TrayIcon>& icon;
    ~Joiner() {
      icon->stop();
      loop.join();
    }
  } joiner{loop, icon};
  HWND tray = nullptr;
  ASSERT_TRUE(wintest::eventually([&] {
    return (tray = wintest::own_window(TRAY_WINDOW_CLASS, false)) != nullptr && wintest::icon_known(tray, 1);
  }));

  auto facility = make_balloon_toast({}, kDisplayTimes);
  const std::string text = unique_text("文件监控已开启");
  facility->show({"Kestrune Desktop", "文件监控", text, false, "", true});
  EXPECT_TRUE(wintest::eventually([&] { return wintest::balloon_shown(to_utf16(text)); }, 40s));
  const HWND own = wintest::own_window(L"TallowinToastWindow", false);
  ASSERT_NE(own, nullptr);
  EXPECT_FALSE(wintest::icon_known(own, 1)) << "the toast service added an icon beside the tray's";

  HWND menu_window = nullptr;
  const wintest::MenuView menu = wintest::open_menu(tray, &menu_window);
  EXPECT_EQ(menu.labels, (std::vector<std::string>{"打开Tallowin", "退出"}));
  EXPECT_EQ(menu.default_position, 0);
  if (menu_window) wintest::press(menu_window, VK_ESCAPE);
  EXPECT_TRUE(wintest::eventually([&] { return !wintest::balloon_shown(to_utf16(text)); }, 30s));
  EXPECT_TRUE(wintest::icon_known(tray, 1)) << "the take-down removed the tray's icon";
}

}  // namespace
