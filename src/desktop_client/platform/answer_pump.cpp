#include "desktop_client/platform/answer_pump.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "desktop_client/platform/bridge_core.hpp"

namespace desktop_client::platform::bridge {

namespace {

constexpr int kPiecesInFlight = 2;
// A worker writing faster than the page takes its pieces waits beyond this many.
constexpr std::size_t kPiecesWaiting = 8;

struct Abandoned {};

struct Delivery {
  PageChannel channel;
  // UI thread only.
  std::deque<std::string> scripts;  // not handed to the page yet
  int running = 0;
  bool producing = false;  // the worker still writes pieces
  bool finished = false;
  // Shared with the writing worker: pieces it gave that were not handed over yet, and whether
  // the page went away (the worker then stops writing).
  std::mutex mutex;
  std::condition_variable room;
  std::size_t waiting = 0;
  bool abandoned = false;
};

// UI thread: nothing more goes to the page; the worker stops at its next piece.
void abandon(Delivery& d) {
  d.scripts.clear();
  {
    std::lock_guard lock(d.mutex);
    d.abandoned = true;
  }
  d.room.notify_all();
}

// UI thread.
void send_pieces(const std::shared_ptr<Delivery>& d) {
  if (!d->channel.current()) abandon(*d);  // nobody waits
  while (d->running < kPiecesInFlight && !d->scripts.empty()) {
    std::string script = std::move(d->scripts.front());
    d->scripts.pop_front();
    {
      std::lock_guard lock(d->mutex);
      --d->waiting;
    }
    d->room.notify_one();
    const bool handed = d->channel.evaluate(script, [d] {
      --d->running;
      send_pieces(d);
    });
    if (!handed) {
      abandon(*d);
      break;
    }
    ++d->running;
  }
  if (d->producing || !d->scripts.empty() || d->running > 0) return;
  d->finished = true;
}

// Worker: waits while too many pieces wait for the page; throws Abandoned once the page that
// asked is gone.
void wait_for_room(Delivery& d) {
  std::unique_lock lock(d.mutex);
  for (;;) {
    if (!d.channel.current()) d.abandoned = true;
    if (d.abandoned) throw Abandoned{};
    if (d.waiting < kPiecesWaiting) break;
    // Bounded: a page replaced meanwhile shows in current().
    d.room.wait_for(lock, std::chrono::milliseconds(50));
  }
  ++d.waiting;
}

void queue(const std::shared_ptr<Delivery>& d, std::string script) {
  d->channel.post([d, script = std::move(script)]() mutable {
    if (d->finished) return;
    d->scripts.push_back(std::move(script));
    send_pieces(d);
  });
}

}  // namespace

void deliver_scripts(const PageChannel& channel, std::vector<std::string> scripts) {
  auto d = std::make_shared<Delivery>();
  d->channel = channel;
  d->waiting = scripts.size();
  channel.post([d, scripts = std::move(scripts)]() mutable {
    for (std::string& script : scripts) d->scripts.push_back(std::move(script));
    send_pieces(d);
  });
}

void stream_answer(const PageChannel& channel, const BridgeResult::Writer& write,
                   std::size_t piece_bytes, std::pair<std::string, std::string> frame,
                   const std::function<std::string(std::string_view json)>& settle,
                   const std::function<std::string(std::string_view text)>& reject) {
  auto d = std::make_shared<Delivery>();
  d->channel = channel;
  d->producing = true;
  PieceWriter writer(piece_bytes, std::move(frame.first), std::move(frame.second),
                     [&](std::string piece) {
                       wait_for_room(*d);
                       queue(d, std::move(piece));
                     });
  std::string last;
  bool failed = false;
  try {
    write(writer);
    if (!writer.finish()) last = settle(writer.whole());
  } catch (const Abandoned&) {
    last.clear();  // nobody waits for the answer
  } catch (const std::exception& e) {
    last = reject(e.what());
    failed = true;
  } catch (...) {
    last = reject("unknown failure");
    failed = true;
  }
  channel.post([d, last = std::move(last), failed] {
    d->producing = false;
    if (failed) d->scripts.clear();  // the rejection follows the pieces the page has already
    if (!last.empty()) {
      d->scripts.push_back(last);
      std::lock_guard lock(d->mutex);
      ++d->waiting;
    }
    send_pieces(d);
  });
}

}  // namespace desktop_client::platform::bridge
