/*
 * Records what the code under test asks of the web view. Windows hold a list of exposed
 * operations, a list of show/restore/destroy actions and the start folders sent to the folder
 * picker. The facility holds the windows it created and the options of each start() call. Every
 * member takes its object's own mutex only to copy state in or out. Picker scripts, bridge
 * operations and the start hook run after that lock is released, so they may block or call back
 * into the same object without deadlocking on the non-recursive mutex.
 */
#include "desktop_client/platform/fake/fake_webview.hpp"

#include <algorithm>
#include <stdexcept>

#include "desktop_client/platform/bridge_core.hpp"

namespace desktop_client::platform::fake {

FakeWebWindow::FakeWebWindow(WindowOptions options) : options_(std::move(options)) {}

void FakeWebWindow::expose(const std::string& name, BridgeFunction function) {
  std::lock_guard lock(mutex_);
  // Duplicates are kept rather than replaced, so exposed_names shows every registration and
  // latest() resolves which one wins.
  exposed_.emplace_back(name, std::move(function));
}

std::vector<std::string> FakeWebWindow::exposed_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& entry : exposed_) names.push_back(entry.first);
  return names;
}

bool FakeWebWindow::has_operation(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return std::any_of(exposed_.begin(), exposed_.end(),
                     [&](const auto& entry) { return entry.first == name; });
}

BridgeFunction FakeWebWindow::latest(const std::string& name) const {
  std::lock_guard lock(mutex_);
  // The latest registration under a name wins, as in the real bridge.
  for (auto it = exposed_.rbegin(); it != exposed_.rend(); ++it) {
    // A copy is returned, so the caller can run it after the lock is gone.
    if (it->first == name) return it->second;
  }
  throw std::out_of_range("unknown bridge operation: " + name);
}

BridgeLane FakeWebWindow::lane_of(const std::string& name) const { return latest(name).lane(); }

Json FakeWebWindow::call(const std::string& name, const Json& args) {
  const BridgeFunction function = latest(name);
  // Outside the lock: operations may use the picker. Text answers come back as the page
  // would read them.
  return bridge::result_value(function(args));
}

void FakeWebWindow::set_picker_answer(FolderAnswer answer) {
  std::lock_guard lock(mutex_);
  picker_answer_ = std::move(answer);
  // Clearing the function makes this fixed answer take effect even after set_picker was used.
  picker_ = nullptr;
}

void FakeWebWindow::set_picker(std::function<FolderAnswer(const std::string&)> picker) {
  std::lock_guard lock(mutex_);
  // The fixed answer is kept, but a set function takes precedence in pick_folder.
  picker_ = std::move(picker);
}

FolderAnswer FakeWebWindow::pick_folder(const std::string& start_folder) {
  std::function<FolderAnswer(const std::string&)> picker;
  FolderAnswer answer;
  {
    std::lock_guard lock(mutex_);
    // The request is recorded before the answer is computed, so a blocking picker already shows up
    // in picker_requests.
    picker_requests_.push_back(start_folder);
    picker = picker_;
    answer = picker_answer_;
  }
  // The script runs unlocked, so the test may read picker_requests or change the script meanwhile.
  if (picker) return picker(start_folder);
  return answer;
}

std::vector<std::string> FakeWebWindow::picker_requests() const {
  std::lock_guard lock(mutex_);
  return picker_requests_;
}

void FakeWebWindow::show() {
  std::lock_guard lock(mutex_);
  actions_.push_back("show");
}

void FakeWebWindow::restore() {
  std::lock_guard lock(mutex_);
  actions_.push_back("restore");
}

void FakeWebWindow::destroy() {
  std::lock_guard lock(mutex_);
  actions_.push_back("destroy");
  destroyed_ = true;
}

std::vector<std::string> FakeWebWindow::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

int FakeWebWindow::count(const std::string& action) const {
  std::lock_guard lock(mutex_);
  // With actions "show", "restore", "show", count("show") is 2.
  return static_cast<int>(std::count(actions_.begin(), actions_.end(), action));
}

bool FakeWebWindow::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

std::shared_ptr<WebWindow> FakeWebViewFacility::create_window(const WindowOptions& options) {
  std::lock_guard lock(mutex_);
  // The failure is checked before anything is built, so a failed call leaves windows() unchanged.
  if (create_failure_) throw std::runtime_error(*create_failure_);
  auto window = std::make_shared<FakeWebWindow>(options);
  windows_.push_back(window);
  return window;
}

void FakeWebViewFacility::start(const GuiOptions& options) {
  std::function<void(const GuiOptions&)> hook;
  {
    std::lock_guard lock(mutex_);
    starts_.push_back(options);
    hook = on_start_;
  }
  // The hook runs unlocked, so it may call windows(), last_window() or set_on_start on this
  // facility.
  if (hook) hook(options);
}

void FakeWebViewFacility::set_on_start(std::function<void(const GuiOptions&)> hook) {
  std::lock_guard lock(mutex_);
  on_start_ = std::move(hook);
}

void FakeWebViewFacility::fail_create_window(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  create_failure_ = std::move(message);
}

std::vector<std::shared_ptr<FakeWebWindow>> FakeWebViewFacility::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

std::shared_ptr<FakeWebWindow> FakeWebViewFacility::last_window() const {
  std::lock_guard lock(mutex_);
  return windows_.empty() ? nullptr : windows_.back();
}

std::vector<GuiOptions> FakeWebViewFacility::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

}  // namespace desktop_client::platform::fake
