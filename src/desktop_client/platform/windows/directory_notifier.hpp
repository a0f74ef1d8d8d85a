#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::windows_impl {

// The change notifier on ReadDirectoryChangesW: one overlapped watch per scheduled folder
// (recursive when asked), completions gathered on one I/O completion port by the delivery
// thread. Reports creations: entries added or moved in from outside the watched folders; a
// folder that appears is listed at once so files made inside it before its events were read
// are reported too, each once. Renames inside the watched folders report nothing. When the
// system's change buffer overflowed, the folder is listed again and the files not known
// before are reported. A scheduled path that is not a folder is ignored. A scheduled folder
// that is deleted or moved away (checked every second, since a moved folder's handle reports
// nothing) is announced with on_root_removed; when a folder is at that path again it is
// watched again and announced with on_root_restored, its contents taken as known. Paths longer than
// MAX_PATH work (the \\?\ form is used inside; events carry the scheduled text plus the
// relative path).
class DirectoryNotifier : public ChangeNotifier {
 public:
  static constexpr unsigned long DEFAULT_BUFFER_BYTES = 64 * 1024;

  // buffer_bytes: size of each folder's change buffer (the system keeps changes up to this
  // size between two reads; more is an overflow).
  explicit DirectoryNotifier(unsigned long buffer_bytes = DEFAULT_BUFFER_BYTES);
  ~DirectoryNotifier() override;
  DirectoryNotifier(const DirectoryNotifier&) = delete;
  DirectoryNotifier& operator=(const DirectoryNotifier&) = delete;

  void schedule(std::shared_ptr<ChangeHandler> handler, const std::string& folder,
                bool recursive) override;
  // Opens and lists every scheduled folder before it returns, then delivers on a thread of
  // its own. Throws when a scheduled folder exists but cannot be watched.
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

ChangeNotifierFactory directory_notifier_factory();

}  // namespace desktop_client::platform::windows_impl
