/*
 * Runs tasks on the thread that created a UiThread by posting them as kRunTask messages to a
 * message-only window owned by that thread. post() heap-allocates each task together with the log
 * tag and passes the pointer in lParam. The window procedure takes ownership, runs the task and
 * logs any exception with the tag. The destructor clears the handle under the mutex so that later
 * posts fail. It then either frees the queued tasks on the owning thread or, from another thread,
 * asks the owning thread to close the window.
 */
#include "desktop_client/platform/windows/ui_thread.hpp"

#include <windows.h>

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "desktop_client/platform/windows/win_text.hpp"
#include "desktop_client/util/console.hpp"

namespace desktop_client::platform::windows_impl {

namespace {

constexpr UINT kRunTask = WM_APP + 0x71;
constexpr const wchar_t* kClassName = L"TallowinUiThread";

// Heap-allocated by post() and carried in lParam. Either the window procedure or the destructor's
// drain frees it.
struct Posted {
  std::function<void()> task;
  const char* log_tag;
};

void run(Posted& posted) {
  try {
    posted.task();
  } catch (const std::exception& e) {
    error_line(std::string(posted.log_tag) + " " + e.what());
  } catch (...) {
    error_line(std::string(posted.log_tag) + " unknown failure");
  }
}

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunTask) {
    // The unique_ptr takes ownership before the task runs, so the Posted is freed when the handler
    // returns.
    std::unique_ptr<Posted> posted(reinterpret_cast<Posted*>(lparam));
    run(*posted);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void register_class() {
  static const bool registered = [] {
    WNDCLASSEXW klass{};
    klass.cbSize = sizeof klass;
    klass.lpfnWndProc = procedure;
    klass.hInstance = GetModuleHandleW(nullptr);
    klass.lpszClassName = kClassName;
    // A class that already exists counts as success. The result is cached, so a failed
    // registration makes every later construction throw.
    return RegisterClassExW(&klass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  if (!registered) throw std::runtime_error("cannot register the UI thread's window class");
}

}  // namespace

struct UiThread::State {
  std::mutex mutex;
  HWND window = nullptr;
  DWORD thread = 0;
  const char* log_tag = "";
};

// Records the creating thread as the one on which tasks will run.
UiThread::UiThread(const char* log_tag) : state_(std::make_shared<State>()) {
  register_class();
  HWND window = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) {
    throw std::runtime_error("cannot create the UI thread's window: " + system_message(GetLastError()));
  }
  state_->window = window;
  state_->thread = GetCurrentThreadId();
  state_->log_tag = log_tag;
}

UiThread::~UiThread() {
  HWND window;
  {
    std::lock_guard lock(state_->mutex);
    window = std::exchange(state_->window, nullptr);
  }
  if (!on_this_thread()) {
    // Only its own thread can destroy the window: asked to close, it does so there.
    PostMessageW(window, WM_CLOSE, 0, 0);
    return;
  }
  // Tasks still queued for the window are taken out and freed without running.
  MSG message;
  // Limited to this window and this message number, so only task messages are removed. Their
  // lParam payloads will never reach the procedure now.
  while (PeekMessageW(&message, window, kRunTask, kRunTask, PM_REMOVE)) {
    delete reinterpret_cast<Posted*>(message.lParam);
  }
  DestroyWindow(window);
}

// The Posted is built before taking the lock, and the unique_ptr frees it if posting fails. It is
// released only after PostMessageW succeeds, when the queue carries it.
bool UiThread::post(std::function<void()> task) {
  auto posted = std::make_unique<Posted>(Posted{std::move(task), state_->log_tag});
  std::lock_guard lock(state_->mutex);
  // Checked under the same mutex the destructor uses to clear window, so a post and teardown
  // cannot interleave.
  if (state_->window == nullptr) return false;
  if (!PostMessageW(state_->window, kRunTask, 0, reinterpret_cast<LPARAM>(posted.get()))) return false;
  posted.release();
  return true;
}

bool UiThread::on_this_thread() const { return GetCurrentThreadId() == state_->thread; }

}  // namespace desktop_client::platform::windows_impl
