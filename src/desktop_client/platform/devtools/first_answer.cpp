/*
 * Checks that a freshly started browser answers one DevTools command by polling every 50 ms until
 * an answer, a closed pipe or cancellation ends the wait, or one of two deadlines throws. A closed
 * pipe is checked first, so it wins over an answer that already came.
 */
#include "desktop_client/platform/devtools/first_answer.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

namespace desktop_client::platform::devtools {

FirstAnswer await_first_answer(Connection& connection, BrowserProcess& process,
                               const std::function<bool()>& cancelled, AnswerWait limits) {
  using Clock = std::chrono::steady_clock;
  using Seconds = std::chrono::duration<double>;
  // Any answer counts, an error answer too: the browser speaks the protocol.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  connection.send("Browser.getVersion", Json::object(), {},
                  [answered](bool, const Json&) { answered->store(true); });
  const auto begin = Clock::now();
  std::optional<Clock::time_point> window_seen;
  for (;;) {
    // A browser that answered and then ended (another copy took over) counts as ended.
    if (connection.closed()) return FirstAnswer::pipe_closed;
    if (answered->load()) return FirstAnswer::answered;
    if (cancelled()) return FirstAnswer::cancelled;
    const auto now = Clock::now();
    // Remembers when the window first appeared; a window seen at 2 s with the default limits
    // throws at about 7 s.
    if (!window_seen && process.shows_window()) window_seen = now;
    if (window_seen && Seconds(now - *window_seen).count() > limits.after_window_seconds) {
      throw std::runtime_error(kRemoteDebuggingOff);
    }
    // Counts from the send, whether or not a window was ever seen.
    if (Seconds(now - begin).count() > limits.at_most_seconds) {
      throw std::runtime_error(
          "the browser did not answer on its DevTools pipe in time; remote debugging may be "
          "turned off by a browser policy (RemoteDebuggingAllowed = 0 or "
          "DeveloperToolsAvailability = 2)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace desktop_client::platform::devtools
