#pragma once

// Hands work to the thread that runs a Win32 message loop, the Windows twin of post_to_gtk:
// a message-only window on that thread receives each task as a posted message, so tasks run
// in the order they were posted, between the loop's other messages, never inline in the
// caller. An exception never crosses the window procedure: it ends there with one line.

#include <functional>
#include <memory>

namespace desktop_client::platform::windows_impl {

class UiThread {
 public:
  // Creates the message-only window on the calling thread, which must run a message loop for
  // the tasks to run. Throws with the system's message when the window cannot be made.
  explicit UiThread(const char* log_tag);
  // Destroys the window (on another thread: asks its own thread to); tasks still queued are
  // dropped unrun.
  ~UiThread();
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  // Any thread. False (the task dropped) once the window is gone.
  bool post(std::function<void()> task);
  bool on_this_thread() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace desktop_client::platform::windows_impl
