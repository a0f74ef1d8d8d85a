/*
 * Watches the folders listed in the settings and turns each new file with a listed extension into
 * a pending task. FileWatcher takes the watch section from a settings snapshot at start, gets a
 * notifier from the factory and schedules one shared FileEventHandler on each existing folder. The
 * handler filters events, drops repeats, waits for the file's size to settle and passes the
 * normal-form path to the shared TaskList, which records the task, shows a toast and calls the
 * task callback. Start, stop and the list edits run under control_mutex_; list edits go through
 * the store's update() and restart a running watcher.
 */
#include "desktop_client/core/file_watcher.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop_client/util/console.hpp"
#include "desktop_client/util/files.hpp"
#include "desktop_client/util/text.hpp"

namespace desktop_client::core {

namespace {

// A path accepted by on_created is ignored for this long, then a detached thread forgets it.
constexpr auto RECENT_FILE_SECONDS = std::chrono::seconds(5);
constexpr auto READY_POLL_INTERVAL = std::chrono::milliseconds(500);
// Bound passed to the notifier's join, both by stop and by the destructor.
constexpr double STOP_JOIN_SECONDS = 5;

// A NUL would end the line's text for most readers; it is shown as "\0".
std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // For the three bytes a, NUL, b the result is the four characters a\0b.
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// ---- FileEventHandler -------------------------------------------------------------------------

FileEventHandler::FileEventHandler(const std::vector<std::string>& extensions,
                                   FileCallback on_file_created, double ready_timeout_seconds)
    : on_file_created_(std::move(on_file_created)),
      recent_files_(std::make_shared<RecentFiles>()),
      ready_timeout_seconds_(ready_timeout_seconds) {
  // Extensions are lower-cased once here so they match on_created's lower-cased suffix: ".ZIP" in
  // the settings and "report.zip" both give ".zip".
  for (const auto& extension : extensions) extensions_.insert(util::unicode_lower(extension));
}

bool FileEventHandler::recently_seen(const std::string& normal_path) const {
  std::lock_guard<std::mutex> lock(recent_files_->mutex);
  return recent_files_->keys.count(normal_path) != 0;
}

void FileEventHandler::on_created(const platform::FileCreatedEvent& event) {
  // Only files count; folder creations are dropped before any other work.
  if (event.is_directory) return;
  const std::string suffix =
      util::unicode_lower(util::suffix_of(util::last_component(event.src_path)));
  if (extensions_.count(suffix) == 0) return;

  std::string key = util::normal_form(event.src_path);
  {
    std::lock_guard<std::mutex> lock(recent_files_->mutex);
    // The insert tests and marks the path in one locked step, so two events for the same file
    // arriving together give one task; the second returns here.
    if (!recent_files_->keys.insert(key).second) return;
  }
  // The clearing thread owns a share of the set, so it may outlive this handler.
  std::thread([recent = recent_files_, key] {
    // The wait runs on its own thread so the delivery thread is not held for the 5 s.
    std::this_thread::sleep_for(RECENT_FILE_SECONDS);
    std::lock_guard<std::mutex> lock(recent->mutex);
    recent->keys.erase(key);
  }).detach();

  // Blocks the delivery thread until the size settles or the time-out passes; either way the task
  // is then made. The mark is cleared 5 s after acceptance even if this wait is still running.
  FileWatcher::wait_for_file_ready(event.src_path, ready_timeout_seconds_);
  // The callback receives the normal-form key, not the event's raw path.
  if (on_file_created_) on_file_created_(key);
}

void FileEventHandler::on_root_removed(const std::string& folder) {
  console_line("[FileWatcher] 监控目录已被删除或移走，将在其重新出现时恢复监控: " + folder);
}

void FileEventHandler::on_root_restored(const std::string& folder) {
  console_line("[FileWatcher] 监控目录已重新出现，恢复监控: " + folder);
}

// ---- readiness wait ---------------------------------------------------------------------------

void FileWatcher::wait_for_file_ready(const std::string& path, double timeout_seconds) {
  // A steady clock, so a change of the system time neither cuts the wait short nor stretches it.
  const auto start = std::chrono::steady_clock::now();
  const auto timeout = std::chrono::duration<double>(timeout_seconds);
  const std::filesystem::path file = util::path_from(path);
  std::uintmax_t last = 0;
  bool have_last = false;
  // Polls every 500 ms: sizes 0, 1200, 1200 return on the third reading, about 1 s in. A size that
  // stays 0, a missing file or one still growing keeps polling until the time-out, and the return
  // does not say which happened.
  while (std::chrono::steady_clock::now() - start < timeout) {
    std::error_code ec;
    // A failed size query is skipped without resetting the last reading.
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (!ec) {
      // Two successive successful readings must agree and be non-zero.
      if (have_last && size == last && size > 0) return;
      last = size;
      have_last = true;
    }
    std::this_thread::sleep_for(READY_POLL_INTERVAL);
  }
}

// ---- FileWatcher ------------------------------------------------------------------------------

struct FileWatcher::Services {
  ConfigManager* config;
  NotificationManager* notification;
  platform::ChangeNotifierFactory notifiers;
};

void FileWatcher::TaskList::on_file_created(const std::string& path) {
  const std::string name = util::path_name(path);
  console_line("[FileWatcher] 检测到新文件: " + name);
  // Each task starts pending with no result or error; created_at is wall-clock time.
  FileTask task{path, std::chrono::system_clock::now(), "pending", std::nullopt, std::nullopt};
  {
    std::lock_guard<std::mutex> lock(mutex);
    tasks.push_back(task);
  }
  // The task keeps the name's bytes; a toast can only show text.
  notification->show_file_received(util::display_form(name));
  // The callback gets its own copy and runs after the lock is released, so it may call tasks()
  // without blocking on this mutex.
  if (on_task_added) on_task_added(task);
}

FileWatcher::FileWatcher(ConfigManager& config, NotificationManager& notification,
                         platform::ChangeNotifierFactory notifiers, TaskCallback on_task_added)
    : config_(config), notifiers_(std::move(notifiers)), task_list_(std::make_shared<TaskList>()) {
  task_list_->notification = &notification;
  task_list_->on_task_added = std::move(on_task_added);
}

FileWatcher::FileWatcher(const Services& services, TaskCallback on_task_added)
    : FileWatcher(*services.config, *services.notification, services.notifiers,
                  std::move(on_task_added)) {}

FileWatcher::FileWatcher(TaskCallback on_task_added)
    : FileWatcher(
          [] {
            // The settings store first, then the notification service.
            Services services{&get_config(), nullptr, {}};
            services.notification = &get_notification();
            services.notifiers = platform::process_facilities().notifiers;
            return services;
          }(),
          std::move(on_task_added)) {}

FileWatcher::~FileWatcher() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  // Nothing to stop when never started or already stopped; unlike stop(), no console line is
  // written.
  if (!observer_ || !running_) return;
  try {
    observer_->stop();
    observer_->join(STOP_JOIN_SECONDS);
  } catch (...) {
    // Nothing to report to at this point; the notifier is dropped all the same.
  }
  observer_.reset();
  running_ = false;
}

bool FileWatcher::is_running() const { return running_; }

std::vector<FileTask> FileWatcher::tasks() const {
  std::lock_guard<std::mutex> lock(task_list_->mutex);
  return task_list_->tasks;
}

std::size_t FileWatcher::task_count() const {
  std::lock_guard<std::mutex> lock(task_list_->mutex);
  return task_list_->tasks.size();
}

void FileWatcher::set_ready_timeout(double seconds) { ready_timeout_seconds_ = seconds; }

void FileWatcher::start() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  start_locked();
}

void FileWatcher::stop() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  stop_locked();
}

void FileWatcher::start_locked() {
  if (running_) return;
  // A copy, so later settings changes reach the notifier only through the next start.
  const WatchConfig watch = config_.snapshot().watch;
  if (!watch.enabled) {
    console_line("[FileWatcher] 文件监控已禁用");
    return;
  }
  // A notifier left from a start that never got to run is dropped here.
  observer_.reset();
  observer_ = notifiers_();

  // One handler serves every scheduled folder, so the 5 s repeat set is shared across them; its
  // callback holds a share of the task list, not this watcher.
  auto handler = std::make_shared<FileEventHandler>(
      watch.file_extensions,
      [list = task_list_](const std::string& path) { list->on_file_created(path); },
      ready_timeout_seconds_.load());

  int count = 0;
  for (const auto& entry : watch.watch_paths) {
    // Entries are normalised here, while add_watch_path and remove_path compare the raw texts.
    const std::string folder = util::normal_form(entry);
    std::error_code ec;
    // The system would see only the part before a NUL: such an entry names no folder.
    const bool names_folder = folder.find('\0') == std::string::npos;
    // An error from exists() counts as absent, so such a folder is skipped too.
    if (names_folder && std::filesystem::exists(util::path_from(folder), ec)) {
      observer_->schedule(handler, folder, true);
      console_line("[FileWatcher] 监控目录: " + folder);
      ++count;
    } else {
      console_line("[FileWatcher] 目录不存在，跳过: " + printable(folder));
    }
  }
  // With no folder scheduled, the notifier made above stays unstarted and running_ stays false;
  // the next start discards it.
  if (count == 0) {
    console_line("[FileWatcher] 没有有效的监控目录");
    return;
  }
  observer_->start();
  running_ = true;
  console_line("[FileWatcher] 已启动，监控 " + std::to_string(count) + " 个目录");
}

void FileWatcher::stop_locked() {
  if (observer_ && running_) {
    observer_->stop();
    try {
      observer_->join(STOP_JOIN_SECONDS);
    } catch (const platform::JoinRefused&) {
      // A refused join changes nothing: the notifier is forgotten either way.
    }
    // Still busy after the join is fine: it finishes its event on its own.
    observer_.reset();
  }
  // Reset and logged even when nothing was running.
  running_ = false;
  console_line("[FileWatcher] 已停止");
}

void FileWatcher::add_watch_path(const std::string& path) {
  // Checked before any lock is taken; the bound counts bytes of the text.
  if (path.size() > MAX_WATCH_PATH_BYTES) {
    throw std::length_error("监控目录路径过长: 上限为 " + std::to_string(MAX_WATCH_PATH_BYTES) +
                            " 字节");
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  bool added = false;
  bool full = false;
  config_.update([&](AppConfig& c) {
    auto& paths = c.watch.watch_paths;
    for (const auto& entry : paths) {
      // An exact text match is already listed: nothing changes and nothing is thrown.
      if (entry == path) return;
    }
    if (paths.size() >= MAX_WATCH_PATHS) {
      // Only flagged inside fn and thrown after update returns, so fn never throws under the
      // store's lock and the list stays as it was.
      full = true;
      return;
    }
    paths.push_back(path);
    added = true;
  });
  if (full) {
    throw std::length_error("监控目录数量已达上限: 最多 " + std::to_string(MAX_WATCH_PATHS) + " 个");
  }
  // A restart makes the notifier use the new list; a stopped watcher only stores it for the next
  // start.
  if (added && running_) {
    stop_locked();
    start_locked();
  }
}

void FileWatcher::remove_path(const std::string& path) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  bool removed = false;
  config_.update([&](AppConfig& c) {
    auto& paths = c.watch.watch_paths;
    for (auto it = paths.begin(); it != paths.end(); ++it) {
      if (*it == path) {
        // Only the first equal entry goes; returning at once keeps the erased iterator from being
        // advanced.
        paths.erase(it);
        removed = true;
        return;
      }
    }
  });
  if (removed && running_) {
    stop_locked();
    start_locked();
  }
}

FileWatcher& get_file_watcher() {
  // A constructor that throws leaves nothing behind, so the next call tries again.
  static FileWatcher watcher;
  return watcher;
}

}  // namespace desktop_client::core
