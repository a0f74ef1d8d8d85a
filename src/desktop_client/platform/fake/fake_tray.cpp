/*
 * A test tray whose icons share a FakeTrayIconState with the facility, so a test can drive and
 * inspect an icon while the core holds its handle. run serves the loop on the caller's thread: it
 * builds the menu, marks the icon running, then runs clicked actions in queue order until stop is
 * set. Each click waits for its own action by ticket. FakeImageLibrary accepts files by their
 * leading bytes alone and logs drawing calls without drawing.
 */
#include "desktop_client/platform/fake/fake_tray.hpp"

#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace desktop_client::platform::fake {

namespace {

// Converts fractional seconds for wait_for; duration_cast truncates to the clock's tick.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

// The icon handed to the tray: a thin handle on the shared state.
class FakeTrayIcon : public TrayIcon {
 public:
  explicit FakeTrayIcon(std::shared_ptr<FakeTrayIconState> state) : state_(std::move(state)) {}
  void run() override { state_->run(); }
  void stop() override { state_->stop(); }
  void update_menu() override { state_->update_menu(); }

 private:
  std::shared_ptr<FakeTrayIconState> state_;
};

}  // namespace

FakeTrayIconState::FakeTrayIconState(std::string name, Image image, std::string tooltip,
                                     std::vector<TrayMenuEntry> menu)
    : name_(std::move(name)),
      image_(std::move(image)),
      tooltip_(std::move(tooltip)),
      menu_(std::move(menu)) {}

std::vector<std::string> FakeTrayIconState::labels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return labels_;
}

int FakeTrayIconState::menu_builds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return menu_builds_;
}

int FakeTrayIconState::stop_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_calls_;
}

bool FakeTrayIconState::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

bool FakeTrayIconState::finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

std::optional<std::thread::id> FakeTrayIconState::loop_thread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loop_thread_;
}

std::vector<std::string> FakeTrayIconState::action_failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return action_failures_;
}

bool FakeTrayIconState::wait_until_running(double timeout_seconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, seconds(timeout_seconds), [&] { return running_; });
}

bool FakeTrayIconState::wait_until_finished(double timeout_seconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, seconds(timeout_seconds), [&] { return finished_; });
}

bool FakeTrayIconState::click(std::size_t index, double timeout_seconds) {
  // Checked before locking, since menu_ is fixed at construction. A separator has no action to
  // run.
  if (index >= menu_.size() || menu_[index].separator) {
    throw std::out_of_range("no text entry at this index");
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Before run, or once stop is asked, nothing would take the click, so it is refused at once.
  if (!running_ || stop_requested_) return false;
  // Tickets count up from 1 and the loop finishes clicks in queue order, so clicks_done_ reaching
  // a ticket means that click ran. With tickets 1 and 2 queued, the second caller waits until
  // clicks_done_ is 2.
  const std::size_t ticket = ++clicks_queued_;
  clicks_.push_back(index);
  changed_.notify_all();
  changed_.wait_for(lock, seconds(timeout_seconds),
                    [&] { return clicks_done_ >= ticket || finished_; });
  // False on timeout, and when the loop ended first and dropped the click.
  return clicks_done_ >= ticket;
}

void FakeTrayIconState::build_menu() {
  std::vector<std::string> labels;
  // Labels are computed before the mutex is taken, so a label function may read this state's
  // getters without deadlocking.
  for (const TrayMenuEntry& entry : menu_) {
    labels.push_back(entry.separator ? "-" : (entry.label ? entry.label() : std::string()));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  labels_ = std::move(labels);
  ++menu_builds_;
  changed_.notify_all();
}

void FakeTrayIconState::run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second run, even after the first has ended, throws std::logic_error.
    if (loop_thread_) throw std::logic_error("the icon's loop runs only once");
    loop_thread_ = std::this_thread::get_id();
    // A stop that came before run ends it at once: no menu is built and running never turns true.
    if (stop_requested_) {
      finished_ = true;
      changed_.notify_all();
      return;
    }
  }
  // The menu is built before the icon counts as running, as it is before a real icon shows.
  build_menu();
  std::unique_lock<std::mutex> lock(mutex_);
  running_ = true;
  changed_.notify_all();
  while (true) {
    changed_.wait(lock, [&] { return stop_requested_ || !clicks_.empty(); });
    if (stop_requested_) break;
    const std::size_t index = clicks_.front();
    clicks_.pop_front();
    // Actions run with the mutex released, so an action may call stop or update_menu, as TrayIcon
    // allows.
    lock.unlock();
    std::optional<std::string> failure;
    // A throwing action is recorded in action_failures, and the loop goes on with the next click.
    try {
      if (menu_[index].action) menu_[index].action();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    lock.lock();
    if (failure) action_failures_.push_back(*failure);
    ++clicks_done_;
    changed_.notify_all();
  }
  // Clicks still queued are dropped; their callers wake on finished and answer false.
  clicks_.clear();
  running_ = false;
  finished_ = true;
  changed_.notify_all();
}

void FakeTrayIconState::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stop_calls_;
  // May come before run, from any thread or from inside an action; every call is counted.
  stop_requested_ = true;
  changed_.notify_all();
}

void FakeTrayIconState::update_menu() { build_menu(); }

std::unique_ptr<TrayIcon> FakeTrayFacility::create_icon(const std::string& name,
                                                        const Image& image,
                                                        const std::string& tooltip,
                                                        std::vector<TrayMenuEntry> menu) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A set failure throws without recording an icon; fail_creation(nullopt) clears it.
  if (failure_) throw std::runtime_error(*failure_);
  auto state = std::make_shared<FakeTrayIconState>(name, image, tooltip, std::move(menu));
  icons_.push_back(state);
  // The handle and icons_ share the state, so the record outlives the handle.
  return std::make_unique<FakeTrayIcon>(state);
}

std::vector<std::shared_ptr<FakeTrayIconState>> FakeTrayFacility::icons() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return icons_;
}

std::shared_ptr<FakeTrayIconState> FakeTrayFacility::last_icon() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return icons_.empty() ? nullptr : icons_.back();
}

void FakeTrayFacility::fail_creation(std::optional<std::string> message) {
  std::lock_guard<std::mutex> lock(mutex_);
  failure_ = std::move(message);
}

Image FakeImageLibrary::open(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the file is read, so failed opens are listed too.
    open_attempts_.push_back(path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the leading bytes decide; a file beginning with neither tested prefix is refused.
  const bool png = bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0;
  const bool ico = bytes.size() >= 4 && bytes.compare(0, 4, std::string("\0\0\1\0", 4)) == 0;
  if (!png && !ico) throw std::runtime_error("not an image: " + path);
  Image image;
  image.width = 1;
  image.height = 1;
  // The 1x1 pixel encodes the file's size and kind. A 300-byte file gives 44 and 1 (300 = 1 * 256
  // + 44), then 1 for PNG or 2 otherwise, then 255.
  image.pixels = {static_cast<std::uint8_t>(bytes.size() & 0xFF),
                  static_cast<std::uint8_t>((bytes.size() >> 8) & 0xFF), png ? std::uint8_t{1}
                                                                              : std::uint8_t{2},
                  0xFF};
  std::lock_guard<std::mutex> lock(mutex_);
  opened_[path] = image;
  return image;
}

Image FakeImageLibrary::create(int width, int height, Rgba fill) {
  Image image;
  image.width = width;
  image.height = height;
  image.pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int i = 0; i < width * height; ++i) {
    image.pixels.insert(image.pixels.end(), {fill.r, fill.g, fill.b, fill.a});
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Logged as a drawing whose corner fields hold 0, 0, width and height.
  drawings_.push_back({"create", 0, 0, width, height, fill, 0});
  return image;
}

// The image is left untouched; only the call's box and colour are logged.
void FakeImageLibrary::fill_ellipse(Image&, int x0, int y0, int x1, int y1, Rgba fill) {
  std::lock_guard<std::mutex> lock(mutex_);
  drawings_.push_back({"fill_ellipse", x0, y0, x1, y1, fill, 0});
}

void FakeImageLibrary::outline_ellipse(Image&, int x0, int y0, int x1, int y1, Rgba outline,
                                       int width) {
  std::lock_guard<std::mutex> lock(mutex_);
  drawings_.push_back({"outline_ellipse", x0, y0, x1, y1, outline, width});
}

std::vector<std::string> FakeImageLibrary::open_attempts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_attempts_;
}

std::vector<FakeImageLibrary::Drawing> FakeImageLibrary::drawings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return drawings_;
}

std::optional<Image> FakeImageLibrary::opened_image(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = opened_.find(path);
  if (it == opened_.end()) return std::nullopt;
  return it->second;
}

}  // namespace desktop_client::platform::fake
