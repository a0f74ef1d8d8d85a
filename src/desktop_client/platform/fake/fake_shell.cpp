/*
 * A test shell that records every reveal and answers user folders from a map that a test fills;
 * every call runs under one mutex.
 */
#include "desktop_client/platform/fake/fake_shell.hpp"

#include <stdexcept>

namespace desktop_client::platform::fake {

void FakeShell::reveal(const std::string& path, bool wait) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before the failure check, so calls that fail still appear in reveals().
  reveals_.push_back({path, wait});
  if (failures_left_ > 0) {
    --failures_left_;
    throw std::runtime_error(failure_text_);
  }
}

void FakeShell::fail_next(int times, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces any count still left; a count of zero or less means no further failures.
  failures_left_ = times;
  failure_text_ = text;
}

std::vector<FakeShell::Reveal> FakeShell::reveals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reveals_;
}

std::optional<std::string> FakeShell::user_folder(UserFolder which) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = user_folders_.find(which);
  if (it == user_folders_.end()) return std::nullopt;
  return it->second;
}

void FakeShell::set_user_folder(UserFolder which, std::optional<std::string> path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path) {
    user_folders_[which] = *path;
  } else {
    // A nullopt path removes the entry, so user_folder answers nullopt again.
    user_folders_.erase(which);
  }
}

}  // namespace desktop_client::platform::fake
