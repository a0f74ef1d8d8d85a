// Tallowin.exe under wine with its Win32 facilities and the stand-in browser as the main window:
// the whole start-up, a bridge call answered by the real program, the watcher, and the quit
// from the tray menu or by the browser's window closing.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/platform/devtools/bridge_script.hpp"
#include "desktop_client/util/json.hpp"
#include "notification_area_support.hpp"
#include "program_run.hpp"
#include "windows_test_support.hpp"

namespace {

using desktop_client::Json;
using desktop_client::platform::windows_impl::to_utf16;
using desktop_client::platform::windows_impl::to_utf8;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr UINT CALLBACK_MESSAGE = WM_APP + 1;  // the tray window's notification message

// The DPI awareness a window was made with (0 unaware, 1 system, 2 per monitor).
int dpi_awareness(HWND window) {
  return static_cast<int>(::GetAwarenessFromDpiAwarenessContext(::GetWindowDpiAwarenessContext(window)));
}

using wintest::eventually;
using wintest::find_line;
using wintest::in_order;
using wintest::joined;
using wintest::lines_of;
using wintest::program_folder;
using wintest::read_all;
using wintest::window_of;

// Two ways out: the tray menu's quit (the quit sequence on the tray thread), and the browser's
// window closed (the message loop ends and the main thread runs it).
TEST(Win32App, StartsEverythingAnswersThePageAndQuitsFromTheTrayOrTheWindow) {
  if (wintest::under_wine() && !std::getenv("DISPLAY")) {
    GTEST_SKIP() << "the tray icon and its menu need a display (wine without DISPLAY has none)";
  }
  const char* exe_variable = std::getenv("TALLOWIN_EXE");
  ASSERT_NE(exe_variable, nullptr) << "TALLOWIN_EXE is not set";
  const std::wstring exe = to_utf16(exe_variable);

  struct Case {
    const char* what;
    bool from_tray;
    std::vector<std::string> quit_lines;
  };
  const std::vector<Case> cases = {
      {"quit from the tray menu", true, {"[SystemTray] 托盘已停止", "[App] 正在退出...", "[FileWatcher] 已停止", "[App] 再见！"}},
      {"the browser's window closed", false, {"[App] 正在退出...", "[FileWatcher] 已停止", "[SystemTray] 托盘已停止", "[App] 再见！"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wintest::TempFolder home;
    const std::wstring watched = home.path().wstring() + L"\\监控";
    wintest::make_folder(watched);
    wintest::make_folder(home.path().wstring() + L"\\.kestrune");
    std::ofstream(home.path() / L".kestrune" / L"config.json", std::ios::binary)
        << Json{{"watch", {{"enabled", true}, {"watch_paths", {to_utf8(watched)}}, {"file_extensions", {".pdf"}}}}}
               .dump();
    const fs::path output = home.path() / L"stdout.txt";
    const fs::path report = home.path() / L"browser.json";
    const fs::path closed = home.path() / L"browser-closed";
    const fs::path child_file = home.path() / L"browser-child";
    const int port = wintest::free_port();
    wintest::RunningProgram program(exe, {{L"USERPROFILE", home.path().wstring()},
                                          {L"DEPLOY_MODE", L"local"},
                                          {L"DESKTOP_PORT", std::to_wstring(port)},
                                          {L"TALLOWIN_CHROMIUM", (program_folder() / L"standin_browser.exe").wstring()},
                                          {L"TALLOWIN_STANDIN_REPORT", report.wstring()},
                                          {L"TALLOWIN_STANDIN_EXIT", c.from_tray ? L"" : L"1"},
                                          {L"DASHSCOPE_API_KEY", L"sk-wine-0123456789"},
                                          // Told to close, it takes a second (writing its storage).
                                          {L"TALLOWIN_STANDIN_CLOSE_MS", L"1000"},
                                          {L"TALLOWIN_STANDIN_CLOSED_FILE", closed.wstring()},
                                          {L"TALLOWIN_STANDIN_CHILD_PID_FILE", child_file.wstring()}},
                                    home.path(), output);
    ASSERT_TRUE(program.started());

    // The browser reports once the page is shown and one bridge call was answered.
    ASSERT_TRUE(eventually([&] { return fs::exists(report); }, 60s)) << "output so far:\n" << joined(lines_of(output));
    const Json seen = Json::parse(read_all(report));
    EXPECT_EQ(seen["settle"], desktop_client::platform::devtools::bridge_settle_script(1, true, "\"1.0.4\""));
    const std::string storage = "--user-data-dir=" + to_utf8((home.path() / L".kestrune" / L"webview_data").wstring());
    EXPECT_NE(std::find(seen["args"].begin(), seen["args"].end(), Json(storage)), seen["args"].end())
        << seen["args"].dump();
    EXPECT_TRUE(fs::is_directory(home.path() / L".kestrune" / L"webview_data"));
    // The model service's key stays with the program: the browser does not inherit it.
    const Json& names = seen["environment"];
    EXPECT_NE(std::find(names.begin(), names.end(), Json("USERPROFILE")), names.end()) << names.dump();
    EXPECT_EQ(std::find(names.begin(), names.end(), Json("DASHSCOPE_API_KEY")), names.end()) << names.dump();

    const std::vector<std::string> start_up = {
        std::string(50, '='),
        "  Tallowin Desktop v1.0.4 - 研发费用合规助手",
        "  Mode: [Local]",
        std::string(50, '='),
        "[Backend] 正在进程内启动后端服务...",
        // The server component beside the program, found first on the lookup list.
        "[Backend] 进程内后端启动成功 (port " + std::to_string(port) + ", ~",
        "[FileWatcher] 已启动，监控 1 个目录",
        "[SystemTray] 托盘已异步启动",
        "[Window] 窗口已创建，URL: http://127.0.0.1:" + std::to_string(port) + "/chat",
        "[App] 启动 WebView...",
    };
    EXPECT_TRUE(in_order(lines_of(output), start_up));

    if (c.from_tray) {
      wintest::write_file(watched + L"\\发票.pdf", "pdf bytes");
      EXPECT_TRUE(eventually([&] { return find_line(lines_of(output), "[FileWatcher] 检测到新文件: 发票.pdf") != std::string::npos; },
                             20s));

      HWND tray = nullptr;
      ASSERT_TRUE(eventually([&] { return (tray = window_of(program.pid(), L"TallowinTrayWindow", false)) != nullptr; }, 20s));
      // The new file's toast is a balloon of the tray's icon, on the display.
      EXPECT_TRUE(eventually([&] { return wintest::balloon_shown(L"发票.pdf\n正在自动处理..."); }, 40s));
      // The program is aware of each monitor's DPI, so the system does not stretch its windows.
      // (Wine makes every window per-monitor aware, manifest or not: only Windows shows it.)
      if (!wintest::under_wine()) {
        EXPECT_EQ(dpi_awareness(tray), 2) << "per-monitor aware";
      }
      // Quit is the last entry: the menu opens, Up selects it, Enter picks it.
      HWND menu = nullptr;
      ASSERT_TRUE(eventually(
          [&] {
            if ((menu = window_of(program.pid(), L"#32768", true)) != nullptr) return true;
            ::PostMessageW(tray, CALLBACK_MESSAGE, MAKEWPARAM(10, 10), MAKELPARAM(WM_CONTEXTMENU, 1));
            return false;
          },
          20s));
      ::PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);
      ::PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    }
    const auto code = program.wait(30000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u);

    // After a tray quit the main thread may run the quit sequence too once the window is gone,
    // so lines can repeat; their first appearances keep the sequence's order.
    EXPECT_TRUE(in_order(lines_of(output), c.quit_lines));

    // Our end gone, the browser goes too.
    HANDLE browser = ::OpenProcess(SYNCHRONIZE, FALSE, seen["pid"].get<DWORD>());
    if (browser != nullptr) {
      EXPECT_EQ(::WaitForSingleObject(browser, 10000), WAIT_OBJECT_0) << "the browser outlived the program";
      ::CloseHandle(browser);
    }
    // Quit from the tray while the window was open: the browser was told to close and had the
    // time to, before the program ended. (A window the user closed has closed already.)
    if (c.from_tray) {
      EXPECT_TRUE(fs::exists(closed)) << "the browser was ended while it closed";
    }
    // What the browser started for the user outlives the program.
    DWORD child_pid = 0;
    std::ifstream(child_file) >> child_pid;
    HANDLE child = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, child_pid);
    EXPECT_NE(child, nullptr) << "the browser's own program did not outlive the program";
    if (child != nullptr) {
      EXPECT_EQ(::WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT));
      ::TerminateProcess(child, 1);
      ::CloseHandle(child);
    }
  }
}

}  // namespace
