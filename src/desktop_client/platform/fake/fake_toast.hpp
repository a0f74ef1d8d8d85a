#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::fake {

// Records every toast it is asked to show (also those it then fails) and can be told to fail
// the next calls.
class FakeToast : public ToastFacility {
 public:
  void show(const Toast& toast) override;

  // The next `times` calls throw std::runtime_error(text).
  void fail_next(int times, const std::string& text);
  // The next `times` calls throw something that is not a std::exception.
  void fail_next_with_non_std(int times);

  std::vector<Toast> shown() const;  // every call, in order
  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Toast> shown_;
  int failures_left_ = 0;
  bool non_std_ = false;
  std::string failure_text_;
};

}  // namespace desktop_client::platform::fake
