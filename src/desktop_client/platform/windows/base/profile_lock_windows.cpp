// The browser storage folder's lock on Windows: a byte-range lock on a file in the folder,
// released by the system when the process ends however it ends.
#include <windows.h>

#include "desktop_client/platform/devtools/profile_lock.hpp"
#include "desktop_client/platform/windows/base/wide.hpp"

namespace desktop_client::platform::devtools {

namespace {

class FileProfileLock : public ProfileLock {
 public:
  explicit FileProfileLock(HANDLE file) : file_(file) {}
  ~FileProfileLock() override { CloseHandle(file_); }

 private:
  const HANDLE file_;
};

}  // namespace

std::unique_ptr<ProfileLock> lock_profile(const std::string& folder) {
  const std::string path = folder + "\\" + kProfileLockName;
  // Not inheritable: the browser must not keep our lock alive after we end.
  const HANDLE file = CreateFileW(windows::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot open the lock of the browser storage folder " + path +
                             " (error " + std::to_string(GetLastError()) + ")");
  }
  OVERLAPPED at{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      throw ProfileInUse(folder);
    }
    throw std::runtime_error("cannot lock the browser storage folder " + folder + " (error " +
                             std::to_string(error) + ")");
  }
  return std::make_unique<FileProfileLock>(file);
}

}  // namespace desktop_client::platform::devtools
