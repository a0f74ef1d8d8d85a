// The application under wine with the Win32 facilities: start-up with an in-process back end,
// tray and watcher, then quit from the tray menu.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "windows_test_support.hpp"

namespace {

using desktop_client::platform::windows_impl::to_utf16;
using desktop_client::platform::windows_impl::to_utf8;
using namespace std::chrono_literals;

constexpr UINT CALLBACK_MESSAGE = WM_APP + 1;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
}

HWND window_of(DWORD pid, const wchar_t* window_class, bool visible_only) {
  struct Search {
    DWORD pid;
    const wchar_t* window_class;
    bool visible_only;
    HWND found = nullptr;
  } search{pid, window_class, visible_only};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        wchar_t name[64] = {};
        ::GetClassNameW(window, name, 64);
        if (owner == s->pid && std::wstring(name) == s->window_class && (!s->visible_only || ::IsWindowVisible(window))) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

TEST(Win32App, StartsBackendTrayAndWatcherAndQuitsFromTheTrayMenu) {
  wintest::TempFolder home;
  const std::wstring watched = home.path().wstring() + L"\\监控";
  wintest::make_folder(watched);
  wintest::make_folder(home.path().wstring() + L"\\.kestrune");
  {
    std::string folder;
    for (char c : to_utf8(watched)) folder += c == '\\' ? std::string("\\\\") : std::string(1, c);
    std::ofstream(home.path() / L".kestrune" / L"config.json", std::ios::binary)
        << "{\"watch\": {\"enabled\": true, \"watch_paths\": [\"" << folder << "\"], \"file_extensions\": [\".pdf\"]}}";
  }
  const auto output = home.path() / L"stdout.txt";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = ::CreateFileW(output.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);

  // The child's environment: this one with its own home, mode and port.
  const int port = wintest::free_port();
  std::wstring env;
  {
    LPWCH block = ::GetEnvironmentStringsW();
    for (LPWCH p = block; *p; p += wcslen(p) + 1) {
      const std::wstring entry = p;
      if (entry.rfind(L"USERPROFILE=", 0) == 0 || entry.rfind(L"DEPLOY_MODE=", 0) == 0 ||
          entry.rfind(L"DESKTOP_PORT=", 0) == 0) {
        continue;
      }
      env += entry + L'\0';
    }
    ::FreeEnvironmentStringsW(block);
    env += L"USERPROFILE=" + home.path().wstring() + L'\0';
    env += L"DEPLOY_MODE=local" + std::wstring(1, L'\0');
    env += L"DESKTOP_PORT=" + std::to_wstring(port) + L'\0';
    env += L'\0';
  }
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring child = (std::filesystem::path(self).parent_path() / L"app_child.exe").wstring();
  std::wstring line = L"\"" + child + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(::CreateProcessW(child.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                               env.data(), home.path().wstring().c_str(), &startup, &process));
  ::CloseHandle(out);
  ::CloseHandle(process.hThread);
  struct Reaper {
    HANDLE process;
    ~Reaper() {
      if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) ::TerminateProcess(process, 99);
      ::WaitForSingleObject(process, 5000);
      ::CloseHandle(process);
    }
  } reaper{process.hProcess};

  auto output_has = [&](const std::string& start) { return has_line(lines_of(output), start); };
  ASSERT_TRUE(eventually([&] { return output_has("[SystemTray] 托盘已异步启动"); }, 60s))
      << "output so far:\n" << [&] { std::string all; for (auto& l : lines_of(output)) all += l + "\n"; return all; }();
  EXPECT_TRUE(output_has("[Backend] 进程内后端启动成功 (port " + std::to_string(port) + ", ~"));
  EXPECT_TRUE(output_has("[FileWatcher] 已启动，监控 1 个目录"));

  wintest::write_file(watched + L"\\发票.pdf", "pdf bytes");
  EXPECT_TRUE(eventually([&] { return output_has("[FileWatcher] 检测到新文件: 发票.pdf"); }, 20s));

  HWND tray = nullptr;
  ASSERT_TRUE(eventually([&] { return (tray = window_of(process.dwProcessId, L"TallowinTrayWindow", false)) != nullptr; }, 20s));
  // Quit is the last entry: the menu opens, Up selects it, Enter picks it.
  HWND menu = nullptr;
  ASSERT_TRUE(eventually(
      [&] {
        if ((menu = window_of(process.dwProcessId, L"#32768", true)) != nullptr) return true;
        ::PostMessageW(tray, CALLBACK_MESSAGE, MAKEWPARAM(10, 10), MAKELPARAM(WM_CONTEXTMENU, 1));
        return false;
      },
      20s));
  ::PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);
  ::PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_EQ(::WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 99;
  ::GetExitCodeProcess(process.hProcess, &code);
  EXPECT_EQ(code, 0u);

  const auto lines = lines_of(output);
  std::vector<std::string> quit;
  for (const auto& l : lines) {
    if (l == "[SystemTray] 托盘已停止" || l == "[App] 正在退出..." || l == "[FileWatcher] 已停止" || l == "[App] 再见！") {
      quit.push_back(l);
    }
  }
  EXPECT_EQ(quit, (std::vector<std::string>{"[SystemTray] 托盘已停止", "[App] 正在退出...", "[FileWatcher] 已停止",
                                            "[App] 再见！"}));
}

}  // namespace
