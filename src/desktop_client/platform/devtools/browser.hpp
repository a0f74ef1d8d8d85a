#pragma once

// What the DevTools-protocol web view needs from the system it runs on: a browser started with
// the protocol on a pipe, and a GUI loop on the main thread (which also owns the folder picker).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace desktop_client::platform::devtools {

// Byte pipe to the browser's protocol endpoint. send and receive may run on different threads
// at once; close() may be called from any thread and wakes a blocked receive.
class MessagePipe {
 public:
  virtual ~MessagePipe() = default;
  // Writes all bytes; false when the browser's end is gone.
  virtual bool send(const char* data, std::size_t size) = 0;
  // Reads up to size bytes; 0 when the pipe is closed (or close() was called).
  virtual std::size_t receive(char* data, std::size_t size) = 0;
  virtual void close() = 0;
};

class BrowserProcess {
 public:
  virtual ~BrowserProcess() = default;
  virtual MessagePipe& pipe() = 0;
  // Waits at most timeout_seconds for the browser to end; true when it has.
  virtual bool wait_exit(double timeout_seconds) = 0;
  // Ends the browser at once (programs it started for the user are left running).
  virtual void kill() = 0;
  // True while the browser shows a window of its own; false where the system cannot tell.
  virtual bool shows_window() { return false; }
  // The last lines the browser wrote to its standard error (empty where they are not kept),
  // for a report of why it ended; waits briefly for lines still on their way.
  virtual std::string last_errors() { return {}; }
};

// Thrown when no browser can be found or started; what() says which and why.
class BrowserUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;
  // Starts the browser with these switches (the launcher adds the pipe switch and whatever
  // the system needs) and hands over the protocol pipe.
  virtual std::unique_ptr<BrowserProcess> launch(const std::vector<std::string>& switches) = 0;
};

// The GUI loop of the main thread.
class GuiHost {
 public:
  virtual ~GuiHost() = default;
  // Runs the loop on the calling thread until quit(); a quit() that came first ends it at once.
  virtual void run() = 0;
  // Callable from any thread.
  virtual void quit() = 0;
  // Folder picker for one folder starting in start_folder; blocks the calling (worker) thread
  // until the user closes it. nullopt when cancelled.
  virtual std::optional<std::vector<std::string>> pick_folder(const std::string& start_folder) = 0;
};

// A plain loop for systems and tests without a toolkit loop to share; its picker is the given
// function (none: every pick is cancelled).
using FolderPicker = std::function<std::optional<std::vector<std::string>>(const std::string&)>;
std::shared_ptr<GuiHost> make_plain_gui_host(FolderPicker picker = {});

}  // namespace desktop_client::platform::devtools
