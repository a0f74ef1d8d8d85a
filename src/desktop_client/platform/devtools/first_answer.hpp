#pragma once

// Whether a freshly started browser speaks the DevTools protocol at all. A browser whose policy
// turns remote debugging off (RemoteDebuggingAllowed = 0, or DeveloperToolsAvailability = 2,
// which also refuses pipe connections) starts and opens its window, but never reads its pipe:
// without this check the start would wait for a page target that never comes.

#include <functional>

#include "desktop_client/platform/devtools/browser.hpp"
#include "desktop_client/platform/devtools/protocol.hpp"

namespace desktop_client::platform::devtools {

// The report for a browser that shows its window but leaves the protocol unanswered.
inline constexpr const char* kRemoteDebuggingOff =
    "remote debugging is turned off by a browser policy (RemoteDebuggingAllowed = 0 or "
    "DeveloperToolsAvailability = 2): the browser opened its window but does not answer on its "
    "DevTools pipe, so this program cannot show its page in it; the administrator must allow "
    "remote debugging for this program to use the browser";

struct AnswerWait {
  // How long an answer may lag behind the browser's window (a browser that shows its window
  // has its protocol endpoint up already, when it has one).
  double after_window_seconds = 5;
  // How long a browser without a window, or one whose windows the system cannot see, may take.
  double at_most_seconds = 30;
};

enum class FirstAnswer { answered, pipe_closed, cancelled };

// Sends a harmless first command on a started connection and waits for its answer. Throws
// std::runtime_error (kRemoteDebuggingOff, or a report that names the policies as a likely
// cause) when the answer does not come in time. cancelled is polled while waiting.
FirstAnswer await_first_answer(Connection& connection, BrowserProcess& process,
                               const std::function<bool()>& cancelled, AnswerWait limits = {});

}  // namespace desktop_client::platform::devtools
