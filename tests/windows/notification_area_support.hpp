#pragma once

// What the tests of the tray and the toasts look for on the display: windows of this process
// (with the helpers of program_run.hpp),
// the tray's context menu, whether the notification area knows an icon, and the balloons the
// notification area shows (tooltip windows of the shell's process, read across processes).

#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/platform/windows/win_text.hpp"
#include "program_run.hpp"

namespace wintest {

using namespace std::chrono_literals;

// The first top-level window that match(window, owning process id, class name) accepts.
inline HWND find_top_window(const std::function<bool(HWND, DWORD, const std::wstring&)>& match) {
  struct Search {
    const std::function<bool(HWND, DWORD, const std::wstring&)>* match;
    HWND found = nullptr;
  } search{&match};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        wchar_t name[64] = {};
        ::GetClassNameW(window, name, 64);
        if (!(*s->match)(window, pid, name)) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

inline HWND own_window(const wchar_t* window_class, bool visible_only) {
  return window_of(::GetCurrentProcessId(), window_class, visible_only);
}

// The notification area knows the icon (a change of nothing succeeds only for a known icon).
inline bool icon_known(HWND window, UINT id) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = id;
  return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

struct MenuView {
  std::vector<std::string> labels;
  int default_position = -1;
};

constexpr UINT TRAY_CALLBACK_MESSAGE = WM_APP + 1;  // the tray window's notification message

// Opens the tray icon's context menu the way the notification area asks for it and reads it.
inline MenuView open_menu(HWND tray_window, HWND* menu_window) {
  constexpr UINT kGetMenu = 0x01E1;  // MN_GETHMENU
  ::PostMessageW(tray_window, TRAY_CALLBACK_MESSAGE, MAKEWPARAM(10, 10), MAKELPARAM(WM_CONTEXTMENU, 1));
  MenuView view;
  if (!eventually([&] { return (*menu_window = own_window(L"#32768", true)) != nullptr; })) return view;
  auto menu = reinterpret_cast<HMENU>(::SendMessageW(*menu_window, kGetMenu, 0, 0));
  const UINT default_id = ::GetMenuDefaultItem(menu, FALSE, 0);
  for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
    wchar_t text[128] = {};
    ::GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
    view.labels.push_back(desktop_client::platform::windows_impl::to_utf8(text));
    if (default_id != static_cast<UINT>(-1) && ::GetMenuItemID(menu, i) == default_id) view.default_position = i;
  }
  return view;
}

inline void press(HWND window, UINT key) {
  ::PostMessageW(window, WM_KEYDOWN, key, 0);
  ::PostMessageW(window, WM_KEYUP, key, 0xC0000000);
}

// The text of a tooltip window of another process, asked in memory lent in that process.
inline std::wstring tooltip_text(HWND tip) {
  DWORD pid = 0;
  ::GetWindowThreadProcessId(tip, &pid);
  HANDLE process = ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (!process) return {};
  constexpr SIZE_T kTextAt = 1024;
  constexpr SIZE_T kChars = 1024;
  auto* remote = static_cast<char*>(::VirtualAllocEx(process, nullptr, kTextAt + kChars * 2, MEM_COMMIT, PAGE_READWRITE));
  std::wstring text;
  if (remote) {
    TTTOOLINFOW info{};
    info.cbSize = sizeof info;
    ::WriteProcessMemory(process, remote, &info, sizeof info, nullptr);
    DWORD_PTR found = 0;
    if (::SendMessageTimeoutW(tip, TTM_ENUMTOOLSW, 0, reinterpret_cast<LPARAM>(remote), SMTO_ABORTIFHUNG, 2000, &found) &&
        found && ::ReadProcessMemory(process, remote, &info, sizeof info, nullptr)) {
      info.lpszText = reinterpret_cast<wchar_t*>(remote + kTextAt);
      ::WriteProcessMemory(process, remote, &info, sizeof info, nullptr);
      ::SendMessageTimeoutW(tip, TTM_GETTEXTW, kChars, reinterpret_cast<LPARAM>(remote), SMTO_ABORTIFHUNG, 2000, nullptr);
      std::vector<wchar_t> buffer(kChars + 1, L'\0');
      if (::ReadProcessMemory(process, remote + kTextAt, buffer.data(), kChars * 2, nullptr)) text = buffer.data();
    }
    ::VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  }
  ::CloseHandle(process);
  return text;
}

// A balloon with this text is on the display: a visible tooltip window of another process
// (the shell's) that holds it.
inline bool balloon_shown(const std::wstring& text) {
  return find_top_window([&](HWND window, DWORD owner, const std::wstring& name) {
           return owner != ::GetCurrentProcessId() && name == TOOLTIPS_CLASSW && ::IsWindowVisible(window) &&
                  tooltip_text(window) == text;
         }) != nullptr;
}

}  // namespace wintest
