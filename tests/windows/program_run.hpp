#pragma once

// Running Tallowin.exe from a test under wine: an environment with changes, standard output and
// error captured in one file, its lines, its windows, and the process ended when the test ends.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wintest {

inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

inline std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::istringstream in(read_all(file));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Index of the first line at or after `from` that starts with `start`; npos when none does.
inline std::size_t find_line(const std::vector<std::string>& lines, const std::string& start, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].rfind(start, 0) == 0) return i;
  }
  return std::string::npos;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// Lines starting with each of `starts`, in this order (others may come between).
inline testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& starts) {
  std::size_t at = 0;
  for (const auto& start : starts) {
    const std::size_t found = find_line(lines, start, at);
    if (found == std::string::npos) {
      return testing::AssertionFailure() << "missing in order: " << start << "\n" << joined(lines);
    }
    at = found + 1;
  }
  return testing::AssertionSuccess();
}

// A window of the process with this class (visible ones only when asked).
inline HWND window_of(DWORD pid, const wchar_t* window_class, bool visible_only) {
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

inline std::filesystem::path program_folder() {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path();
}

// This process's environment with `changes` applied.
inline std::wstring environment_with(const std::map<std::wstring, std::wstring>& changes) {
  std::map<std::wstring, std::wstring> vars;
  LPWCH block = ::GetEnvironmentStringsW();
  for (LPWCH p = block; *p; p += wcslen(p) + 1) {
    const std::wstring entry = p;
    const auto eq = entry.find(L'=', 1);
    if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  ::FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : changes) vars[name] = value;
  std::wstring out;
  for (const auto& [name, value] : vars) out += name + L"=" + value + L'\0';
  return out + L'\0';
}

// The program started with its output in `output`; ended (exit code 99) if still running when
// the object goes.
class RunningProgram {
 public:
  RunningProgram(const std::wstring& exe, const std::map<std::wstring, std::wstring>& changes,
                 const std::filesystem::path& folder, const std::filesystem::path& output) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = ::CreateFileW(output.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::wstring env = environment_with(changes);
    std::wstring line = L"\"" + exe + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION process{};
    started_ = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                env.data(), folder.wstring().c_str(), &startup, &process) != FALSE;
    if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    if (!started_) return;
    ::CloseHandle(process.hThread);
    process_ = process.hProcess;
    pid_ = process.dwProcessId;
  }
  ~RunningProgram() {
    if (process_ == nullptr) return;
    if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) ::TerminateProcess(process_, 99);
    ::WaitForSingleObject(process_, 5000);
    ::CloseHandle(process_);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return started_; }
  DWORD pid() const { return pid_; }
  // The exit code once it ended within timeout_ms; nullopt while it runs.
  std::optional<DWORD> wait(DWORD timeout_ms) const {
    if (::WaitForSingleObject(process_, timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 99;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  bool started_ = false;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

}  // namespace wintest
