#pragma once

// An in-memory web-view facility for unit tests: windows record their options, the exposed
// operations (callable from the test as the page would call them), show/restore/destroy
// calls and folder picker requests; the picker's answer is scripted by the test. start()
// records its options, runs an optional hook and returns.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::fake {

using FolderAnswer = std::optional<std::vector<std::string>>;

class FakeWebWindow : public WebWindow {
 public:
  explicit FakeWebWindow(WindowOptions options);

  void expose(const std::string& name, BridgeFunction function) override;
  FolderAnswer pick_folder(const std::string& start_folder) override;
  void show() override;
  void restore() override;
  void destroy() override;

  const WindowOptions& options() const { return options_; }

  // Names in the order they were exposed (a name exposed twice appears twice).
  std::vector<std::string> exposed_names() const;
  bool has_operation(const std::string& name) const;
  // The lane the latest registration under name runs in; std::out_of_range for an unknown name.
  BridgeLane lane_of(const std::string& name) const;
  // Calls an exposed operation on the calling thread with the page's argument array, as the
  // bridge would; throws what the operation throws, std::out_of_range for an unknown name.
  Json call(const std::string& name, const Json& args = Json::array());

  // Folder picker script: a fixed answer (default: cancelled), or a function of the start
  // folder, which may block to simulate a user who takes their time.
  void set_picker_answer(FolderAnswer answer);
  void set_picker(std::function<FolderAnswer(const std::string& start_folder)> picker);
  std::vector<std::string> picker_requests() const;  // start folders, in order

  // "show", "restore" and "destroy" in the order they were called.
  std::vector<std::string> actions() const;
  int count(const std::string& action) const;
  bool destroyed() const;

 private:
  BridgeFunction latest(const std::string& name) const;

  const WindowOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, BridgeFunction>> exposed_;
  FolderAnswer picker_answer_;
  std::function<FolderAnswer(const std::string&)> picker_;
  std::vector<std::string> picker_requests_;
  std::vector<std::string> actions_;
  bool destroyed_ = false;
};

class FakeWebViewFacility : public WebViewFacility {
 public:
  std::shared_ptr<WebWindow> create_window(const WindowOptions& options) override;
  void start(const GuiOptions& options) override;

  // Runs inside start() on the calling thread, after its options were recorded.
  void set_on_start(std::function<void(const GuiOptions&)> hook);
  // Makes create_window throw this text (the next calls, until cleared with nullopt).
  void fail_create_window(std::optional<std::string> message);

  std::vector<std::shared_ptr<FakeWebWindow>> windows() const;
  std::shared_ptr<FakeWebWindow> last_window() const;  // null when none was created
  std::vector<GuiOptions> starts() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeWebWindow>> windows_;
  std::vector<GuiOptions> starts_;
  std::function<void(const GuiOptions&)> on_start_;
  std::optional<std::string> create_failure_;
};

}  // namespace desktop_client::platform::fake
