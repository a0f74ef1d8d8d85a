// A stand-in for the browser on Windows: takes the two pipe handles named by
// --remote-debugging-io-pipes, speaks the DevTools protocol on them through the in-memory
// browser of the unit tests, makes one bridge call once the page is shown, and writes what it
// saw (its arguments, its process id, the names in its environment and the answer the program
// evaluated) as JSON to
// TALLOWIN_STANDIN_REPORT. TALLOWIN_STANDIN_EXIT: leave after the report, as a closed window
// does; TALLOWIN_STANDIN_KEEP: stay when the pipe closes; TALLOWIN_STANDIN_PID_FILE: write the
// process id there at the start.
// Closing: TALLOWIN_STANDIN_CLOSE_MS: take this long to close once told to (Browser.close or the
// pipe closing), "never": ignore it; TALLOWIN_STANDIN_CLOSED_FILE: written when it closes by
// itself. TALLOWIN_STANDIN_CHILD_PID_FILE: start a program of its own (this file with --child,
// which waits two minutes) and write that one's process id there, as a browser opening a
// download does. TALLOWIN_STANDIN_SILENT: open a window and never read or answer the pipe, as a
// browser whose policy turns remote debugging off.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_browser.hpp"

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring environment(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

// The names of the variables this process was started with (values are not reported).
std::vector<std::string> environment_names() {
  std::vector<std::string> names;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return names;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring text = entry;
    // Entries such as "=C:=C:\\" name a drive's current folder, not a variable.
    const auto equals = text.find(L'=', 1);
    if (text[0] != L'=' && equals != std::wstring::npos) names.push_back(utf8(text.substr(0, equals)));
  }
  FreeEnvironmentStringsW(block);
  return names;
}

// Leaves as a browser told to close does: after its delay, saying so in the closed file.
[[noreturn]] void leave() {
  static std::atomic<bool> leaving{false};
  const std::wstring delay = environment(L"TALLOWIN_STANDIN_CLOSE_MS");
  if (leaving.exchange(true) || delay == L"never") {
    for (;;) Sleep(1000);
  }
  if (!delay.empty()) Sleep(static_cast<DWORD>(std::stoul(delay)));
  if (const std::wstring closed = environment(L"TALLOWIN_STANDIN_CLOSED_FILE"); !closed.empty()) {
    std::ofstream(std::filesystem::path(closed)) << "closed";
  }
  ExitProcess(0);
}

void start_child(const std::wstring& pid_file) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" --child";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  std::ofstream(std::filesystem::path(pid_file)) << info.dwProcessId;
}

// A window on screen and a pipe nobody reads, until the program ends us.
[[noreturn]] void show_window_only() {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"TallowinStandInBrowser";
  RegisterClassW(&window_class);
  HWND window = CreateWindowExW(0, window_class.lpszClassName, L"stand-in browser", WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, 400, 300, nullptr, nullptr,
                                window_class.hInstance, nullptr);
  ShowWindow(window, SW_SHOWNORMAL);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  for (;;) Sleep(1000);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using fakebrowser::FakeBrowser;
  std::vector<std::string> args;
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  const std::wstring prefix = L"--remote-debugging-io-pipes=";
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    args.push_back(utf8(arg));
    if (arg.rfind(prefix, 0) == 0) {
      const std::wstring rest = arg.substr(prefix.size());
      const auto comma = rest.find(L',');
      in = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(rest.substr(0, comma))));
      out = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(rest.substr(comma + 1))));
    }
  }
  if (argc == 2 && std::wstring(argv[1]) == L"--child") {
    Sleep(120000);
    return 0;
  }
  if (in == nullptr || out == nullptr) return 2;
  if (const std::wstring pid_file = environment(L"TALLOWIN_STANDIN_PID_FILE"); !pid_file.empty()) {
    std::ofstream(std::filesystem::path(pid_file)) << GetCurrentProcessId();
  }
  if (const std::wstring child = environment(L"TALLOWIN_STANDIN_CHILD_PID_FILE"); !child.empty()) {
    start_child(child);
  }
  if (!environment(L"TALLOWIN_STANDIN_SILENT").empty()) show_window_only();
  // A browser that outlives its pipe: only the job the program put it in can end it.
  const bool keep = !environment(L"TALLOWIN_STANDIN_KEEP").empty();

  FakeBrowser browser;
  auto process = browser.launch(args);
  auto& pipe = process->pipe();
  std::thread([&] {
    std::vector<char> buffer(65536);
    DWORD got = 0;
    while (ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0) {
      pipe.send(buffer.data(), got);
    }
    if (!keep) leave();  // the program's end of the pipe is gone: so is the browser
  }).detach();
  std::thread([&] {
    std::vector<char> buffer(65536);
    for (;;) {
      const std::size_t n = pipe.receive(buffer.data(), buffer.size());
      if (n == 0) break;
      DWORD written = 0;
      if (!WriteFile(out, buffer.data(), static_cast<DWORD>(n), &written, nullptr)) break;
    }
    leave();  // Browser.close
  }).detach();

  for (int i = 0; i < 2000 && browser.commits() < 1; ++i) Sleep(10);
  if (browser.commits() < 1) return 3;
  browser.bridge_call(FakeBrowser::kWorldContext, 1, "get_version", desktop_client::Json::array());
  if (!browser.wait_for("Runtime.evaluate", 1, 20)) return 4;
  const desktop_client::Json report = {
      {"args", args},
      {"pid", GetCurrentProcessId()},
      {"environment", environment_names()},
      {"settle", browser.commands("Runtime.evaluate").at(0)["params"]["expression"]}};
  const std::wstring path = environment(L"TALLOWIN_STANDIN_REPORT");
  if (path.empty()) return 5;
  {
    std::ofstream file(std::filesystem::path(path + L".part"), std::ios::binary);
    file << report.dump();
  }
  MoveFileExW((path + L".part").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  // As when the user closes the browser's window.
  if (!environment(L"TALLOWIN_STANDIN_EXIT").empty()) ExitProcess(0);
  for (;;) Sleep(1000);  // until the program closes the browser
}
