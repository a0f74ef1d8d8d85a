/*
 * A test toast facility that records every show call under a mutex and fails a set number of the
 * calls that follow.
 */
#include "desktop_client/platform/fake/fake_toast.hpp"

#include <stdexcept>

namespace desktop_client::platform::fake {

void FakeToast::show(const Toast& toast) {
  std::lock_guard<std::mutex> lock(mutex_);
  shown_.push_back(toast);
  if (failures_left_ > 0) {
    --failures_left_;
    // Throws an int, which no catch of std::exception takes.
    if (non_std_) throw 42;
    throw std::runtime_error(failure_text_);
  }
}

void FakeToast::fail_next(int times, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_left_ = times;
  // Each call sets the kind of failure anew, so it overrides an earlier fail_next_with_non_std.
  non_std_ = false;
  failure_text_ = text;
}

void FakeToast::fail_next_with_non_std(int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_left_ = times;
  non_std_ = true;
}

std::vector<Toast> FakeToast::shown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shown_;
}

std::size_t FakeToast::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shown_.size();
}

}  // namespace desktop_client::platform::fake
