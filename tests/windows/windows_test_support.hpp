#pragma once

// Helpers of the Windows facility tests: temporary folders with wide paths, files written
// through the wide API, a handler that records creation events, and wine detection.

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_client/platform/facilities.hpp"
#include "desktop_client/platform/windows/win_text.hpp"

namespace wintest {

namespace fs = std::filesystem;

// True when the tests run under wine rather than on Windows.
inline bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A folder the build names in an environment variable; a build machine's path ("/...") is
// reached through wine's drive Z:. Empty when the variable is not set.
inline std::string folder_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return {};
  std::string folder = value;
  if (folder.rfind("/", 0) == 0) folder = "Z:" + folder;
  return folder;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int size = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  ::closesocket(s);
  ::WSACleanup();
  return ntohs(address.sin_port);
}

// A fresh folder in the temporary folder, removed with its contents.
class TempFolder {
 public:
  TempFolder() {
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            (L"tallowin-wintest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(++counter) + L"-" + std::to_wstring(::GetTickCount64()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(fs::path(L"\\\\?\\" + fs::absolute(path_).wstring()), ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  std::string utf8() const { return desktop_client::platform::windows_impl::to_utf8(path_.wstring()); }

 private:
  fs::path path_;
};

inline void write_file(const std::wstring& path, const std::string& bytes = "data") {
  HANDLE file = ::CreateFileW(desktop_client::platform::windows_impl::long_path(path).c_str(),
                              GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create test file");
  DWORD written = 0;
  ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(file);
}

inline void make_folder(const std::wstring& path) {
  if (!::CreateDirectoryW(desktop_client::platform::windows_impl::long_path(path).c_str(), nullptr)) {
    throw std::runtime_error("cannot create test folder");
  }
}

// Records every creation event; a test may hold deliveries back with a gate.
class RecordingHandler : public desktop_client::platform::ChangeHandler {
 public:
  void on_created(const desktop_client::platform::FileCreatedEvent& event) override {
    std::function<void()> gate;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
      gate = gate_;
    }
    if (gate) gate();
  }
  void on_root_removed(const std::string& folder) override { record_root("removed " + folder); }
  void on_root_restored(const std::string& folder) override { record_root("restored " + folder); }
  std::vector<std::string> wait_for_roots(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return roots_.size() >= count; });
    return roots_;
  }
  void set_gate(std::function<void()> gate) {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_ = std::move(gate);
  }
  // Waits until pred holds for the events, at most timeout; returns the events then.
  std::vector<desktop_client::platform::FileCreatedEvent> wait_until(
      const std::function<bool(const std::vector<desktop_client::platform::FileCreatedEvent>&)>& pred,
      std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return pred(events_); });
    return events_;
  }
  std::vector<desktop_client::platform::FileCreatedEvent> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<desktop_client::platform::FileCreatedEvent> events_;
  std::function<void()> gate_;
  std::vector<std::string> roots_;

  void record_root(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    roots_.push_back(std::move(what));
    changed_.notify_all();
  }
};

}  // namespace wintest
