#pragma once

// A change notifier for unit tests: events are posted by the test and delivered one at a time
// on the notifier's own thread, like the real one; every notifier it makes keeps a record that
// outlives it, and each operation can be told to fail.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::fake {

struct NotifierRecord {
  struct Scheduled {
    std::string folder;
    bool recursive = false;
  };
  std::vector<Scheduled> scheduled;
  bool started = false;
  bool stop_requested = false;
  int joins = 0;
  std::size_t delivered = 0;
  bool destroyed = false;
};

class FakeNotifiers {
 public:
  struct Failures {
    bool create = false;
    bool schedule = false;
    bool start = false;
    bool stop = false;
    bool join_refused = false;  // JoinRefused
    bool join = false;          // any other failure
  };

  FakeNotifiers();

  ChangeNotifierFactory factory();
  void set_failures(const Failures& failures);

  std::size_t created() const;
  // Copy of the record of the notifier made index-th (0 first).
  NotifierRecord record(std::size_t index) const;
  // Queues an event for the notifier made last; false when that one is not running.
  bool post(const std::string& path, bool is_directory = false);
  // Queues the news that a scheduled folder went away or came back, likewise.
  bool post_root_removed(const std::string& folder);
  bool post_root_restored(const std::string& folder);

  struct Shared;

 private:
  enum class Kind { created, root_removed, root_restored };
  bool post_event(Kind kind, const std::string& path, bool is_directory);

  std::shared_ptr<Shared> shared_;
};

}  // namespace desktop_client::platform::fake
