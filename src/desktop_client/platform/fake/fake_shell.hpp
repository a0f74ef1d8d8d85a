#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::fake {

// Records reveal calls and can be told to fail them; answers the user folders it is told.
class FakeShell : public Shell {
 public:
  struct Reveal {
    std::string path;
    bool wait = false;
  };

  void reveal(const std::string& path, bool wait) override;

  // The next `times` calls throw std::runtime_error(text) (they are still recorded).
  void fail_next(int times, const std::string& text);

  std::vector<Reveal> reveals() const;

  std::optional<std::string> user_folder(UserFolder which) const override;
  // What user_folder answers from now on.
  void set_user_folder(UserFolder which, std::optional<std::string> path);

 private:
  mutable std::mutex mutex_;
  std::vector<Reveal> reveals_;
  int failures_left_ = 0;
  std::string failure_text_;
  std::map<UserFolder, std::string> user_folders_;
};

}  // namespace desktop_client::platform::fake
