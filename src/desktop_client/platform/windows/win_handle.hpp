#pragma once

// Ownership of a Win32 kernel handle (process, thread, job, pipe end): closed once, at the end
// of the owner's scope, unless released.

#include <windows.h>

namespace desktop_client::platform::windows_impl {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : value_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return value_; }
  // Null and INVALID_HANDLE_VALUE (what the calls return on failure) both mean "none".
  explicit operator bool() const { return value_ != nullptr && value_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE handle = nullptr) {
    if (*this) ::CloseHandle(value_);
    value_ = handle;
  }
  HANDLE release() {
    HANDLE handle = value_;
    value_ = nullptr;
    return handle;
  }

 private:
  HANDLE value_ = nullptr;
};

}  // namespace desktop_client::platform::windows_impl
