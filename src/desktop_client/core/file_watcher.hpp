#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop_client/core/config.hpp"
#include "desktop_client/core/notification.hpp"
#include "desktop_client/platform/facilities.hpp"
#include "desktop_client/util/json.hpp"

namespace desktop_client::core {

struct FileTask {
  std::string path;
  std::chrono::system_clock::time_point created_at;
  std::string status = "pending";
  std::optional<Json> result;
  std::optional<std::string> error;
};

// Default readiness time-out: how long a new file may take to settle before it becomes a task
// all the same.
inline constexpr double FILE_READY_TIMEOUT_SECONDS = 30;

// Bounds of the watch list, which the page can grow and which every settings save writes out.
inline constexpr std::size_t MAX_WATCH_PATHS = 100;
inline constexpr std::size_t MAX_WATCH_PATH_BYTES = 4096;

// Filters the notifier's creation events, drops repeats within 5 s and waits for each new file
// to settle before handing its path on. Runs on the notifier's delivery thread.
class FileEventHandler : public platform::ChangeHandler {
 public:
  using FileCallback = std::function<void(const std::string& path)>;

  FileEventHandler(const std::vector<std::string>& extensions, FileCallback on_file_created,
                   double ready_timeout_seconds = FILE_READY_TIMEOUT_SECONDS);

  void on_created(const platform::FileCreatedEvent& event) override;
  // Console lines: the folder is gone and will be watched again when it comes back.
  void on_root_removed(const std::string& folder) override;
  void on_root_restored(const std::string& folder) override;

  const std::set<std::string>& extensions() const { return extensions_; }
  // Whether a normal-form path text was accepted in the last 5 s.
  bool recently_seen(const std::string& normal_path) const;

 private:
  // Shared with the clearing threads, which may outlive the handler.
  struct RecentFiles {
    mutable std::mutex mutex;
    std::set<std::string> keys;
  };

  std::set<std::string> extensions_;
  FileCallback on_file_created_;
  std::shared_ptr<RecentFiles> recent_files_;
  double ready_timeout_seconds_;
};

class FileWatcher {
 public:
  using TaskCallback = std::function<void(const FileTask&)>;

  FileWatcher(ConfigManager& config, NotificationManager& notification,
              platform::ChangeNotifierFactory notifiers, TaskCallback on_task_added = nullptr);
  explicit FileWatcher(TaskCallback on_task_added = nullptr);  // process-wide services
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  bool is_running() const;
  std::vector<FileTask> tasks() const;  // consistent copy, oldest first
  std::size_t task_count() const;

  void start();
  void stop();
  // Throws std::length_error, saying which bound was met, for a text longer than
  // MAX_WATCH_PATH_BYTES or a new entry beyond MAX_WATCH_PATHS; the list is then unchanged.
  void add_watch_path(const std::string& path);
  void remove_path(const std::string& path);

  // Readiness wait, public so tests can shorten it.
  static void wait_for_file_ready(const std::string& path,
                                  double timeout_seconds = FILE_READY_TIMEOUT_SECONDS);

  // Time-out given to the handlers of later starts; for tests (production keeps 30 s).
  void set_ready_timeout(double seconds);

 private:
  struct Services;
  explicit FileWatcher(const Services& services, TaskCallback on_task_added);

  // What the delivery threads touch; shared so that an event still being handled on a
  // forgotten notifier's thread never reaches a destroyed watcher.
  struct TaskList {
    NotificationManager* notification = nullptr;
    TaskCallback on_task_added;
    mutable std::mutex mutex;
    std::vector<FileTask> tasks;
    void on_file_created(const std::string& path);
  };

  void start_locked();
  void stop_locked();

  ConfigManager& config_;
  platform::ChangeNotifierFactory notifiers_;
  std::shared_ptr<TaskList> task_list_;
  std::unique_ptr<platform::ChangeNotifier> observer_;
  std::atomic<bool> running_{false};
  std::atomic<double> ready_timeout_seconds_{FILE_READY_TIMEOUT_SECONDS};
  // Makes start, stop, add_watch_path and remove_path take effect one at a time. Event
  // handling never takes it.
  std::mutex control_mutex_;
};

// The process's watcher, made once from get_config(), get_notification() and the process's
// notifier factory.
FileWatcher& get_file_watcher();

}  // namespace desktop_client::core
