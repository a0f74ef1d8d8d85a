/*
 * A test notifier: events that a test queues are delivered one at a time by a thread of the
 * notifier's own. The factory gives each notifier a fresh Instance that Shared also keeps, so its
 * record outlives the notifier. FakeNotifiers posts to the newest instance, and run drains that
 * queue until stop is set. Each ChangeNotifier operation first reads a copy of Shared's failure
 * flags and throws when the matching flag is set.
 */
#include "desktop_client/platform/fake/fake_notifier.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace desktop_client::platform::fake {

namespace {

struct Posted {
  // Numbered in the order of FakeNotifiers::Kind, because post_event stores that enum cast to int.
  int kind = 0;  // 0 created, 1 root removed, 2 root restored
  FileCreatedEvent event;
};

// State shared by the notifier, its delivery thread and FakeNotifiers, all guarded by mutex. The
// condition variable wakes the thread on a new event or on stop, and wakes join once finished
// turns true.
struct Instance {
  std::mutex mutex;
  std::condition_variable changed;
  NotifierRecord record;
  std::shared_ptr<ChangeHandler> handler;
  std::deque<Posted> queue;
  bool stop = false;
  bool finished = false;
  std::thread::id thread_id;
};

}  // namespace

struct FakeNotifiers::Shared {
  mutable std::mutex mutex;
  Failures failures;
  std::vector<std::shared_ptr<Instance>> instances;
};

namespace {

class FakeNotifier : public ChangeNotifier {
 public:
  FakeNotifier(std::shared_ptr<FakeNotifiers::Shared> shared, std::shared_ptr<Instance> instance)
      : shared_(std::move(shared)), instance_(std::move(instance)) {}

  ~FakeNotifier() override {
    {
      std::lock_guard<std::mutex> lock(instance_->mutex);
      instance_->stop = true;
      instance_->record.destroyed = true;
    }
    instance_->changed.notify_all();
    if (!thread_.joinable()) return;
    bool finished;
    {
      std::lock_guard<std::mutex> lock(instance_->mutex);
      finished = instance_->finished;
    }
    // Only a thread that has already left its loop is joined, so destruction never blocks on a
    // handler that is still running.
    if (finished) {
      thread_.join();
    } else {
      thread_.detach();  // it holds its own share of the instance
    }
  }

  void schedule(std::shared_ptr<ChangeHandler> handler, const std::string& folder,
                bool recursive) override {
    if (failures().schedule) throw std::runtime_error("fake schedule failure");
    std::lock_guard<std::mutex> lock(instance_->mutex);
    instance_->handler = std::move(handler);
    instance_->record.scheduled.push_back({folder, recursive});
  }

  void start() override {
    if (failures().start) throw std::runtime_error("fake start failure");
    {
      std::lock_guard<std::mutex> lock(instance_->mutex);
      instance_->record.started = true;
    }
    thread_ = std::thread([instance = instance_] { run(*instance); });
  }

  void stop() override {
    if (failures().stop) throw std::runtime_error("fake stop failure");
    {
      std::lock_guard<std::mutex> lock(instance_->mutex);
      instance_->stop = true;
      instance_->record.stop_requested = true;
    }
    instance_->changed.notify_all();
  }

  bool join(double timeout_seconds) override {
    const FakeNotifiers::Failures f = failures();
    std::unique_lock<std::mutex> lock(instance_->mutex);
    // Counted before the failure checks, so a join that throws still shows in the record.
    ++instance_->record.joins;
    if (f.join_refused) throw JoinRefused("fake join refused");
    if (f.join) throw std::runtime_error("fake join failure");
    // A join after a successful one answers true without waiting.
    if (joined_) return true;
    // Refused before start, and from the delivery thread itself (a handler calling join), since
    // that thread could never see its own loop end.
    if (!thread_.joinable() || instance_->thread_id == std::this_thread::get_id()) {
      throw JoinRefused("cannot join the notifier thread");
    }
    // Waits until run sets finished or the timeout passes. On timeout the thread stays joinable,
    // so a later join can try again.
    const bool finished =
        instance_->changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                                    [&] { return instance_->finished; });
    lock.unlock();
    if (!finished) return false;
    thread_.join();
    joined_ = true;
    return true;
  }

 private:
  static void run(Instance& instance) {
    std::unique_lock<std::mutex> lock(instance.mutex);
    instance.thread_id = std::this_thread::get_id();
    while (true) {
      instance.changed.wait(lock, [&] { return instance.stop || !instance.queue.empty(); });
      // Stop wins over queued events: anything still queued when stop is set is never delivered.
      if (instance.stop) break;
      Posted posted = std::move(instance.queue.front());
      instance.queue.pop_front();
      // The handler is copied and then called with the mutex released, so it may post, schedule or
      // read the record without deadlocking.
      auto handler = instance.handler;
      lock.unlock();
      if (handler) {
        if (posted.kind == 1) {
          handler->on_root_removed(posted.event.src_path);
        } else if (posted.kind == 2) {
          handler->on_root_restored(posted.event.src_path);
        } else {
          handler->on_created(posted.event);
        }
      }
      lock.lock();
      // Counted after the handler returns, and also when no handler was scheduled.
      ++instance.record.delivered;
      instance.changed.notify_all();
    }
    instance.finished = true;
    instance.changed.notify_all();
  }

  // A copy taken under Shared's mutex; callers test it while holding no lock.
  FakeNotifiers::Failures failures() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->failures;
  }

  std::shared_ptr<FakeNotifiers::Shared> shared_;
  std::shared_ptr<Instance> instance_;
  std::thread thread_;
  bool joined_ = false;
};

}  // namespace

FakeNotifiers::FakeNotifiers() : shared_(std::make_shared<Shared>()) {}

ChangeNotifierFactory FakeNotifiers::factory() {
  return [shared = shared_]() -> std::unique_ptr<ChangeNotifier> {
    auto instance = std::make_shared<Instance>();
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      // A failed creation adds no instance, so created() and the record indexes leave it out.
      if (shared->failures.create) throw std::runtime_error("fake create failure");
      shared->instances.push_back(instance);
    }
    return std::make_unique<FakeNotifier>(shared, instance);
  };
}

void FakeNotifiers::set_failures(const Failures& failures) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->failures = failures;
}

std::size_t FakeNotifiers::created() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->instances.size();
}

// Copies the instance pointer under Shared's mutex and only then locks the instance, so the two
// locks are never held together. at throws std::out_of_range for an index at or past created().
NotifierRecord FakeNotifiers::record(std::size_t index) const {
  std::shared_ptr<Instance> instance;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    instance = shared_->instances.at(index);
  }
  std::lock_guard<std::mutex> lock(instance->mutex);
  return instance->record;
}

bool FakeNotifiers::post(const std::string& path, bool is_directory) {
  return post_event(Kind::created, path, is_directory);
}

bool FakeNotifiers::post_root_removed(const std::string& folder) {
  return post_event(Kind::root_removed, folder, true);
}

bool FakeNotifiers::post_root_restored(const std::string& folder) {
  return post_event(Kind::root_restored, folder, true);
}

bool FakeNotifiers::post_event(Kind kind, const std::string& path, bool is_directory) {
  std::shared_ptr<Instance> instance;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->instances.empty()) return false;
    instance = shared_->instances.back();
  }
  {
    std::lock_guard<std::mutex> lock(instance->mutex);
    // Refused before start, and once stop is set by stop() or by the destructor.
    if (!instance->record.started || instance->stop) return false;
    instance->queue.push_back({static_cast<int>(kind), FileCreatedEvent{path, is_directory}});
  }
  instance->changed.notify_all();
  return true;
}

}  // namespace desktop_client::platform::fake
