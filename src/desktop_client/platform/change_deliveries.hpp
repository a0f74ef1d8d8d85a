#pragma once

#include <deque>
#include <memory>
#include <string>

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

}  // namespace desktop_client::platform
