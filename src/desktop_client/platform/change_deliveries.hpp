#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform {

// What a change notifier's thread owes its handlers, in order: creations, and a scheduled
// folder going away or coming back. Used on that thread only.
class ChangeDeliveries {
 public:
  void created(const std::shared_ptr<ChangeHandler>& handler, FileCreatedEvent event);
  void root_removed(const std::shared_ptr<ChangeHandler>& handler, const std::string& folder);
  void root_restored(const std::shared_ptr<ChangeHandler>& handler, const std::string& folder);

  bool empty() const { return queue_.empty(); }
  // Hands the oldest to its handler. A handler that fails is reported on the console; the
  // next delivery goes ahead.
  void deliver_one();

 private:
  struct Delivery {
    enum class Kind { created, root_removed, root_restored };
    std::shared_ptr<ChangeHandler> handler;
    FileCreatedEvent event;
    Kind kind = Kind::created;
  };
  std::deque<Delivery> queue_;
};

// The end of a change notifier's delivery thread, the same on every system. State has the
// thread's id, and its finished flag with the condition that signals it, under state.mutex;
// the caller holds the notifier's own lock over its thread.

// The notifier going away: a thread that has finished is joined; one still handling an
// event ends on its own and owns its share of the state.
template <class State>
void release_delivery_thread(State& state, std::thread& thread) {
  bool finished;
  {
    std::lock_guard<std::mutex> state_lock(state.mutex);
    finished = state.finished;
  }
  if (finished && thread.get_id() != std::this_thread::get_id()) {
    thread.join();
  } else {
    thread.detach();
  }
}

// ChangeNotifier::join with the notifier's lock taken by the caller, after it checked that
// it is not the delivery thread itself.
template <class State>
bool join_delivery_thread(State& state, std::thread& thread, bool& joined, double timeout_seconds) {
  if (joined) return true;
  if (!thread.joinable()) throw JoinRefused("the notifier thread was never started");
  {
    std::unique_lock<std::mutex> state_lock(state.mutex);
    if (!state.finished_changed.wait_for(state_lock, std::chrono::duration<double>(timeout_seconds),
                                         [&] { return state.finished; })) {
      return false;
    }
  }
  thread.join();
  joined = true;
  return true;
}

}  // namespace desktop_client::platform
