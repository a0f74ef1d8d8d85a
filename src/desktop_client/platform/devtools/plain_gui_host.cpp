/*
 * A GuiHost without a real event loop: run() blocks the calling thread until another thread calls
 * quit(), and folder picking goes to an optional picker function.
 */
#include <condition_variable>
#include <mutex>
#include <utility>

#include "desktop_client/platform/devtools/browser.hpp"

namespace desktop_client::platform::devtools {

namespace {

class PlainGuiHost : public GuiHost {
 public:
  explicit PlainGuiHost(FolderPicker picker) : picker_(std::move(picker)) {}

  void run() override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return quit_; });
    quit_ = false;  // the next run waits for the next quit
  }

  void quit() override {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex before notifying, so a quit() that comes before run() starts waiting
      // is not lost and that run() returns at once.
      quit_ = true;
    }
    cv_.notify_all();
  }

  std::optional<std::vector<std::string>> pick_folder(const std::string& start_folder) override {
    // Without a picker there is no folder to offer.
    if (!picker_) return std::nullopt;
    return picker_(start_folder);
  }

 private:
  FolderPicker picker_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool quit_ = false;
};

}  // namespace

std::shared_ptr<GuiHost> make_plain_gui_host(FolderPicker picker) {
  return std::make_shared<PlainGuiHost>(std::move(picker));
}

}  // namespace desktop_client::platform::devtools
