#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::linux_impl {

// The change notifier on inotify. One watch per folder; folders that appear later (created or
// moved in) are watched at once and then listed, so files made inside them before their watch
// existed are still reported, each once. Only creations are reported: a file or folder that
// appears by creation or by moving in from outside the watched folders. Renames inside the
// watched folders report nothing but keep the paths of renamed folders right. A lost-event
// overflow triggers a rescan that reports the files not reported before. A scheduled path that
// is not a folder is ignored.
class InotifyNotifier : public ChangeNotifier {
 public:
  InotifyNotifier();
  ~InotifyNotifier() override;
  InotifyNotifier(const InotifyNotifier&) = delete;
  InotifyNotifier& operator=(const InotifyNotifier&) = delete;

  void schedule(std::shared_ptr<ChangeHandler> handler, const std::string& folder,
                bool recursive) override;
  // Watches every scheduled folder (and its subfolders) before it returns, then delivers on a
  // thread of its own. Throws when inotify cannot be set up or a scheduled folder cannot be
  // watched for another reason than the system's watch limit.
  void start() override;
  void stop() override;
  bool join(double timeout_seconds) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::mutex thread_mutex_;
  std::thread thread_;
  bool started_ = false;
  bool joined_ = false;
};

ChangeNotifierFactory inotify_notifier_factory();

}  // namespace desktop_client::platform::linux_impl
