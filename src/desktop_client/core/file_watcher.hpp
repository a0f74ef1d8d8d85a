#pragma once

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

class FileWatcher {
 public:
  using TaskCallback = std::function<void(const FileTask&)>;

  FileWatcher(ConfigManager& config, NotificationManager& notification,
              platform::ChangeNotifierFactory notifiers, TaskCallback on_task_added = nullptr);
  explicit FileWatcher(TaskCallback on_task_added = nullptr);  // process-wide services

  bool is_running() const;
  std::vector<FileTask> tasks() const;  // consistent copy, oldest first

  void start();
  void stop();
  void add_watch_path(const std::string& path);
  void remove_path(const std::string& path);

  // Readiness wait, public so tests can shorten it.
  static void wait_for_file_ready(const std::string& path, double timeout_seconds = 30);
};

FileWatcher& get_file_watcher();

}  // namespace desktop_client::core
