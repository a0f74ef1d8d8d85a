// Folder watcher figures.
// 1. (three runs) The inotify notifier alone, with a counting handler, under a burst of 10,000 files made
//    across 100 new nested folders: every file must arrive exactly once; reports the time from
//    the last creation to the last delivery and the CPU time of the notifier's thread.
// 2. The whole watcher on 50 files made at once: all must become tasks. Each waits about 0.5 s
//    for its size to settle, one after another, so about 25 s is expected.

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop_client/core/file_watcher.hpp"
#include "desktop_client/platform/linux/inotify_notifier.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_client::platform::ChangeHandler;
using desktop_client::platform::FileCreatedEvent;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs on the notifier's thread, so its reading of the thread clock is the notifier's CPU time.
class CountingHandler : public ChangeHandler {
 public:
  void on_created(const FileCreatedEvent& event) override {
    const double cpu = thread_cpu_seconds();
    std::lock_guard<std::mutex> lock(mutex);
    if (event.is_directory) {
      ++folders;
    } else {
      ++per_file[event.src_path];
      ++files;
    }
    last_delivery = Clock::now();
    notifier_cpu = cpu;
  }
  std::mutex mutex;
  std::map<std::string, int> per_file;
  std::size_t files = 0;
  std::size_t folders = 0;
  Clock::time_point last_delivery;
  double notifier_cpu = 0;
};

int notifier_burst() {
  constexpr int CHAINS = 10, DEPTH = 10, FILES_PER_FOLDER = 100;
  constexpr std::size_t TOTAL = CHAINS * DEPTH * FILES_PER_FOLDER;
  testsupport::TempDir dir;
  auto handler = std::make_shared<CountingHandler>();
  desktop_client::platform::linux_impl::InotifyNotifier notifier;
  notifier.schedule(handler, dir.str(), true);
  notifier.start();

  // Ten chains of ten nested folders, each folder filled the moment it exists.
  const auto begin = Clock::now();
  for (int c = 0; c < CHAINS; ++c) {
    fs::path folder = dir.path() / ("chain" + std::to_string(c));
    for (int d = 0; d < DEPTH; ++d) {
      fs::create_directory(folder);
      for (int f = 0; f < FILES_PER_FOLDER; ++f) {
        std::ofstream(folder / ("file" + std::to_string(f) + ".pdf")) << 'x';
      }
      folder /= "level" + std::to_string(d + 1);
    }
  }
  const auto last_creation = Clock::now();

  const auto deadline = last_creation + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(handler->mutex);
      if (handler->files >= TOTAL) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // late duplicates would show
  notifier.stop();
  notifier.join(5);

  std::lock_guard<std::mutex> lock(handler->mutex);
  std::size_t repeated = 0;
  for (const auto& [path, count] : handler->per_file) repeated += count > 1;
  const bool exact = handler->per_file.size() == TOTAL && repeated == 0 && handler->files == TOTAL;
  std::printf("notifier burst: %zu files in %d new nested folders, made in %.3f s\n", TOTAL,
              CHAINS * DEPTH, seconds(last_creation - begin));
  std::printf("  delivered: %zu distinct files, %zu repeated, %zu folders -> %s\n",
              handler->per_file.size(), repeated, handler->folders,
              exact ? "every file exactly once" : "MISMATCH");
  // Negative: the last file was delivered before the creating loop had ended.
  std::printf("  last creation -> last delivery: %.3f ms\n",
              seconds(handler->last_delivery - last_creation) * 1000);
  std::printf("  notifier thread CPU time: %.1f ms\n", handler->notifier_cpu * 1000);
  return exact ? 0 : 1;
}

int whole_watcher() {
  using namespace desktop_client::core;
  constexpr std::size_t FILES = 50;
  testsupport::TempDir dir;
  fs::create_directory(dir.path() / "in");
  ConfigManager config(dir.path() / "settings", ConfigManager::Locations{dir.path(), dir.path()},
                       [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  config.update([&](AppConfig& c) {
    c.watch.enabled = true;
    c.watch.watch_paths = {(dir.path() / "in").string()};
  });
  NotificationManager notification(nullptr, dir.str());
  FileWatcher watcher(config, notification,
                      desktop_client::platform::linux_impl::inotify_notifier_factory());

  std::size_t tasks = 0;
  double first = 0, total = 0;
  {
    testsupport::CapturedStdout quiet;  // the watcher's and the toasts' console lines
    watcher.start();
    const auto begin = Clock::now();
    for (std::size_t i = 0; i < FILES; ++i) {
      std::ofstream(dir.path() / "in" / ("report" + std::to_string(i) + ".pdf")) << "content";
    }
    const auto deadline = begin + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      const std::size_t n = watcher.tasks().size();
      if (n >= 1 && first == 0) first = seconds(Clock::now() - begin);
      if (n >= FILES) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    total = seconds(Clock::now() - begin);
    tasks = watcher.tasks().size();
    watcher.stop();
  }
  std::printf("whole watcher: %zu files made at once -> %zu tasks\n", FILES, tasks);
  std::printf("  first task after %.2f s, last after %.2f s (%.3f s per file)\n", first, total,
              total / static_cast<double>(FILES));
  return tasks == FILES ? 0 : 1;
}

}  // namespace

int main() {
  int failures = 0;
  for (int run = 0; run < 3; ++run) failures += notifier_burst();
  failures += whole_watcher();
  return failures == 0 ? 0 : 1;
}
