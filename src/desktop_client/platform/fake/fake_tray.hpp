#pragma once

// A tray facility and an image library in memory. The fake icon behaves like a real one where
// the tray relies on it: run() blocks and runs chosen menu actions on its own thread until
// stop(), which any thread may call; labels are computed whenever the menu is built.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::fake {

// What one created icon went through; shared between the icon and the test.
class FakeTrayIconState {
 public:
  FakeTrayIconState(std::string name, Image image, std::string tooltip,
                    std::vector<TrayMenuEntry> menu);

  const std::string& name() const { return name_; }
  const Image& image() const { return image_; }
  const std::string& tooltip() const { return tooltip_; }
  // The entries as handed over (labels may be called from the test thread, too).
  const std::vector<TrayMenuEntry>& menu() const { return menu_; }

  // Labels of the latest build of the menu, "-" for a separator; empty before the first build.
  std::vector<std::string> labels() const;
  int menu_builds() const;
  int stop_calls() const;
  bool running() const;
  bool finished() const;
  std::optional<std::thread::id> loop_thread() const;
  // Texts of the failures that escaped menu actions (the loop carries on after them).
  std::vector<std::string> action_failures() const;

  bool wait_until_running(double timeout_seconds) const;
  bool wait_until_finished(double timeout_seconds) const;
  // Hands entry `index`'s action to the loop, as a click would, and waits until it has run.
  // False when the loop does not run or the action did not finish in time.
  bool click(std::size_t index, double timeout_seconds = 5.0);

  // The facility's side.
  void run();
  void stop();
  void update_menu();

 private:
  void build_menu();  // called without mutex_ held (labels may take locks of their own)

  const std::string name_;
  const Image image_;
  const std::string tooltip_;
  const std::vector<TrayMenuEntry> menu_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::size_t> clicks_;
  std::size_t clicks_done_ = 0;
  std::size_t clicks_queued_ = 0;
  std::vector<std::string> labels_;
  int menu_builds_ = 0;
  int stop_calls_ = 0;
  bool stop_requested_ = false;
  bool running_ = false;
  bool finished_ = false;
  std::optional<std::thread::id> loop_thread_;
  std::vector<std::string> action_failures_;
};

class FakeTrayFacility : public TrayFacility {
 public:
  std::unique_ptr<TrayIcon> create_icon(const std::string& name, const Image& image,
                                        const std::string& tooltip,
                                        std::vector<TrayMenuEntry> menu) override;

  // Every icon created so far, oldest first.
  std::vector<std::shared_ptr<FakeTrayIconState>> icons() const;
  // The latest icon, or null.
  std::shared_ptr<FakeTrayIconState> last_icon() const;
  // When set, create_icon throws std::runtime_error with this text.
  void fail_creation(std::optional<std::string> message);

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeTrayIconState>> icons_;
  std::optional<std::string> failure_;
};

// Opens a file as an image when it starts with the PNG signature or an ICO header; anything
// else is "not a readable image". The opened image is a 1 x 1 picture made from the file's
// size, so tests can tell which file it came from (see opened_image).
class FakeImageLibrary : public ImageLibrary {
 public:
  struct Drawing {
    std::string kind;  // "create", "fill_ellipse", "outline_ellipse"
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // for create: width, height in x1, y1
    Rgba colour;
    int width = 0;  // outline width
  };

  Image open(const std::string& path) override;
  Image create(int width, int height, Rgba fill) override;
  void fill_ellipse(Image& image, int x0, int y0, int x1, int y1, Rgba fill) override;
  void outline_ellipse(Image& image, int x0, int y0, int x1, int y1, Rgba outline,
                       int width) override;

  // Every path open() was asked for, in order, readable or not.
  std::vector<std::string> open_attempts() const;
  std::vector<Drawing> drawings() const;
  // The image open() returned for a path, if it returned one.
  std::optional<Image> opened_image(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> open_attempts_;
  std::vector<Drawing> drawings_;
  std::map<std::string, Image> opened_;
};

}  // namespace desktop_client::platform::fake
