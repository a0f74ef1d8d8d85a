/*
 * Puts an icon with a popup menu in the Windows notification area. create_icon fills a shared
 * IconState with the name, tooltip, menu entries and an icon scaled to the small-icon size, and
 * wraps it in a NotifyIcon. Its run() creates a hidden window on the calling thread, builds the
 * menu and adds the icon. It then pumps that thread's messages until a stop message quits the
 * loop, and finally removes the icon and frees the window and menu. Other threads reach the loop
 * only by posting private messages to the window under the state's mutex. Clicks, menu commands
 * and the taskbar's restart broadcast arrive through window_proc, which finds the state through
 * the window's user data.
 */
#include "desktop_client/platform/windows/notify_icon_tray.hpp"

#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "desktop_client/platform/windows/balloon_toast.hpp"
#include "desktop_client/platform/windows/win_icons.hpp"
#include "desktop_client/platform/windows/win_text.hpp"
#include "desktop_client/util/console.hpp"

namespace desktop_client::platform::windows_impl {

namespace {

// Private message numbers above WM_APP. The shell delivers icon events as CALLBACK_MESSAGE, and
// other threads post STOP_MESSAGE and REFRESH_MESSAGE to the loop's window.
constexpr UINT CALLBACK_MESSAGE = WM_APP + 1;
constexpr UINT STOP_MESSAGE = WM_APP + 2;
constexpr UINT REFRESH_MESSAGE = WM_APP + 3;
// Each window carries one icon, so this fixed id together with the window handle identifies the
// icon in every Shell_NotifyIconW call.
constexpr UINT ICON_ID = 1;

// Shared by the NotifyIcon and its window, which reaches it through GWLP_USERDATA. The first four
// fields are set before run() and never change. The mutex guards window, stopping, ran and labels.
struct IconState {
  std::string name;
  std::wstring tooltip;
  std::vector<TrayMenuEntry> entries;  // fixed after construction
  HICON icon = nullptr;

  std::mutex mutex;
  HWND window = nullptr;  // set by run() on its thread
  // Set once by request_stop. run() checks it so that no window is made after a stop, and
  // run_action checks it so that no action starts after one.
  bool stopping = false;
  // Makes a second call to run() throw, even after the first call has returned.
  bool ran = false;
  std::vector<std::string> labels;  // the latest computed labels, for the next rebuild

  // Touched on the loop's thread only.
  HMENU menu = nullptr;
  bool added = false;
  // The id registered for TaskbarCreated. It stays 0 until run() registers it, and window_proc
  // never matches 0.
  UINT taskbar_created = 0;

  // The state owns the icon handle, which is freed when the last shared owner lets go.
  ~IconState() {
    if (icon) ::DestroyIcon(icon);
  }
};

// Returns one label per entry, index for index, so label i always belongs to entry i. Separators
// and entries without a label function get an empty string. The label functions run on whichever
// thread calls this.
std::vector<std::string> compute_labels(const IconState& state) {
  std::vector<std::string> labels;
  for (const TrayMenuEntry& entry : state.entries) {
    labels.push_back(!entry.separator && entry.label ? entry.label() : std::string());
  }
  return labels;
}

// Fills only the fields that identify the icon: size, window and id. Each caller adds the flags
// for its own operation.
NOTIFYICONDATAW icon_data(IconState& state) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = state.window;
  data.uID = ICON_ID;
  return data;
}

// Loop thread.
void add_icon(IconState& state) {
  NOTIFYICONDATAW data = icon_data(state);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = CALLBACK_MESSAGE;
  data.hIcon = state.icon;
  // The tooltip is cut to one less than the buffer's length, e.g. 127 characters for a
  // 128-character szTip. The zero-initialized last character then stays as the terminator.
  const std::wstring tip = state.tooltip.substr(0, std::size(data.szTip) - 1);
  tip.copy(data.szTip, tip.size());
  // On failure, added stays false, so shutdown deletes nothing. A later TaskbarCreated broadcast
  // calls add_icon again.
  if (!::Shell_NotifyIconW(NIM_ADD, &data)) {
    console_line("[SystemTray] 无法创建托盘图标: " + system_message(::GetLastError()));
    return;
  }
  // Version 4 puts the event in LOWORD(lparam) and the anchor point in wparam, and window_proc
  // decodes callbacks in that form.
  data.uVersion = NOTIFYICON_VERSION_4;
  ::Shell_NotifyIconW(NIM_SETVERSION, &data);
  state.added = true;
  offer_balloon_icon(state.window, ICON_ID);  // toasts show as balloons of this icon meanwhile
}

// Loop thread.
void build_menu(IconState& state, const std::vector<std::string>& labels) {
  // A rebuild replaces the whole menu. If creating the new one fails, menu stays null and
  // show_menu does nothing.
  if (state.menu) ::DestroyMenu(state.menu);
  state.menu = ::CreatePopupMenu();
  if (!state.menu) return;
  for (std::size_t i = 0; i < state.entries.size(); ++i) {
    // Command ids are the entry index plus one, because 0 cannot serve as a command; WM_COMMAND
    // subtracts the one again. Example: entry 2 gets id 3.
    const UINT id = static_cast<UINT>(i + 1);
    if (state.entries[i].separator) {
      ::AppendMenuW(state.menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    ::AppendMenuW(state.menu, MF_STRING, id, to_utf16(i < labels.size() ? labels[i] : std::string()).c_str());
  }
  // Only the first non-separator entry marked default becomes bold. This is the same entry that
  // NIN_SELECT runs.
  for (std::size_t i = 0; i < state.entries.size(); ++i) {
    if (!state.entries[i].separator && state.entries[i].is_default) {
      ::SetMenuDefaultItem(state.menu, static_cast<UINT>(i + 1), FALSE);  // shown bold
      break;
    }
  }
}

// Loop thread. A failing action ends there; the loop carries on serving the menu.
void run_action(IconState& state, std::size_t index) {
  // Out-of-range indexes and separators are ignored, so a stale or unrelated command id does
  // nothing.
  if (index >= state.entries.size() || state.entries[index].separator) return;
  {
    // Checked under the mutex so no action starts after a stop request, including one made by an
    // earlier action. The action itself runs without the lock, so it can call stop() or
    // update_menu(), which take the lock.
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.stopping) return;
  }
  try {
    if (state.entries[index].action) state.entries[index].action();
  } catch (const std::exception& e) {
    console_line(std::string("[SystemTray] 菜单操作失败: ") + e.what());
  } catch (...) {
    console_line("[SystemTray] 菜单操作失败");
  }
}

// Opens the menu at the given screen point and returns once the user chooses or dismisses it.
// Because TPM_RETURNCMD is not passed, a choice reaches the window as WM_COMMAND. The WM_NULL
// posted afterwards gives the thread one more message to handle once the menu has closed.
void show_menu(IconState& state, HWND window, int x, int y) {
  if (!state.menu) return;
  // Without the foreground the menu would not close when the user clicks elsewhere.
  ::SetForegroundWindow(window);
  // Follows the system's setting for which side menus drop to.
  const UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  ::TrackPopupMenuEx(state.menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, x, y, window, nullptr);
  ::PostMessageW(window, WM_NULL, 0, 0);
}

// WM_NCCREATE carries the IconState pointer passed to CreateWindowExW. Storing it in GWLP_USERDATA
// lets every later message find the state. Messages that arrive before it is stored go to the
// default procedure.
LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* state = reinterpret_cast<IconState*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!state) return ::DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case CALLBACK_MESSAGE:
      // Wine also sends a button-up for each click; select and context menu are enough.
      switch (LOWORD(lparam)) {
        case NIN_SELECT:
        case NIN_KEYSELECT:
          // A click or keyboard select runs the same entry that is bold in the menu. With no
          // default entry, it does nothing.
          for (std::size_t i = 0; i < state->entries.size(); ++i) {
            if (!state->entries[i].separator && state->entries[i].is_default) {
              run_action(*state, i);
              break;
            }
          }
          return 0;
        case WM_CONTEXTMENU:
          // Version 4 packs the anchor point into wparam. The signed extractors keep positions
          // left of or above the primary monitor negative.
          show_menu(*state, window, GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam));
          return 0;
        default:
          return 0;
      }
    case WM_COMMAND:
      // Only menu commands (high word 0) with ids of 1 or more are mapped back to entry indexes.
      // run_action then checks the index against the entries.
      if (HIWORD(wparam) == 0 && LOWORD(wparam) >= 1) run_action(*state, LOWORD(wparam) - 1u);
      return 0;
    // Labels are copied under the lock and the menu is built outside it, so the Win32 menu calls
    // never hold the mutex.
    case REFRESH_MESSAGE: {
      std::vector<std::string> labels;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        labels = state->labels;
      }
      build_menu(*state, labels);
      return 0;
    }
    // Ends run()'s GetMessageW loop, and run() then does the cleanup.
    case STOP_MESSAGE:
      ::PostQuitMessage(0);
      return 0;
    default:
      // TaskbarCreated is registered at run time, so it cannot be a case label. The message != 0
      // test keeps the WM_NULL posted by show_menu from matching while taskbar_created is still 0.
      if (message == state->taskbar_created && message != 0) {
        state->added = false;  // explorer started again: its notification area is empty
        add_icon(*state);
        return 0;
      }
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// Registers the class once per process. A failed registration is not reported here; it shows up as
// CreateWindowExW failing in run().
void register_class() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = TRAY_WINDOW_CLASS;
    ::RegisterClassExW(&wc);
  });
}

// Posting under the mutex means run() cannot clear and destroy the window between the check and
// the post. Before run() publishes the window, or after it ends, the message is dropped.
void post_to_window(const std::shared_ptr<IconState>& state, UINT message) {
  std::lock_guard<std::mutex> lock(state->mutex);
  if (state->window) ::PostMessageW(state->window, message, 0, 0);
}

// Only the first call posts anything. If the window does not exist yet, run() either returns at
// once (stop before run) or posts STOP_MESSAGE itself when it publishes the window.
void request_stop(const std::shared_ptr<IconState>& state) {
  std::lock_guard<std::mutex> lock(state->mutex);
  if (state->stopping) return;
  state->stopping = true;
  if (state->window) ::PostMessageW(state->window, STOP_MESSAGE, 0, 0);
}

class NotifyIcon : public TrayIcon {
 public:
  explicit NotifyIcon(std::shared_ptr<IconState> state) : state_(std::move(state)) {}
  // Only asks the loop to stop; it does not wait for the loop to end.
  ~NotifyIcon() override { request_stop(state_); }

  // Serves the icon on the calling thread and blocks until stop. It may be called only once.
  void run() override {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->ran) throw std::logic_error("the tray icon's loop runs only once");
      state_->ran = true;
      // A stop requested before run starts means no window is ever made.
      if (state_->stopping) return;
    }
    register_class();
    IconState& s = *state_;
    // A top-level window (never shown), so the taskbar's restart broadcast reaches it.
    HWND window = ::CreateWindowExW(0, TRAY_WINDOW_CLASS, to_utf16(s.name).c_str(), WS_OVERLAPPED, 0, 0, 0, 0,
                                    nullptr, nullptr, ::GetModuleHandleW(nullptr), &s);
    // Throws before the window is published, so other threads never post to a missing window.
    if (!window) throw std::runtime_error("cannot create the tray window: " + system_message(::GetLastError()));
    s.taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
    // Built from labels computed here, before the icon exists, so no click can find the menu
    // missing.
    build_menu(s, compute_labels(s));
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      // Published only now, so other threads never post to a half-set-up window. A stop requested
      // in the meantime is forwarded here.
      s.window = window;
      if (s.stopping) ::PostMessageW(window, STOP_MESSAGE, 0, 0);
    }
    add_icon(s);

    MSG message;
    // GetMessageW returns 0 for the quit message and -1 on error, and either one ends the loop.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }

    // Removes the icon only if it was added, withdrawing the balloon hookup first.
    if (s.added) {
      withdraw_balloon_icon(window, ICON_ID);
      NOTIFYICONDATAW data = icon_data(s);
      ::Shell_NotifyIconW(NIM_DELETE, &data);
      s.added = false;
    }
    {
      // Cleared before DestroyWindow, so posts from other threads stop targeting a handle that is
      // about to become invalid.
      std::lock_guard<std::mutex> lock(s.mutex);
      s.window = nullptr;
    }
    ::DestroyWindow(window);
    if (s.menu) ::DestroyMenu(s.menu);
    s.menu = nullptr;
  }

  void stop() override { request_stop(state_); }

  void update_menu() override {
    // Labels are computed on the calling thread, like on creation; the menu is rebuilt on the
    // loop's thread.
    std::vector<std::string> labels = compute_labels(*state_);
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->labels = std::move(labels);
    }
    // If the window is not published, the refresh is dropped. The stored labels then wait for the
    // next REFRESH_MESSAGE.
    post_to_window(state_, REFRESH_MESSAGE);
  }

 private:
  std::shared_ptr<IconState> state_;
};

class NotifyIconTray : public TrayFacility {
 public:
  // Builds the state for one icon. Nothing appears until the returned icon's run() is called.
  std::unique_ptr<TrayIcon> create_icon(const std::string& name, const Image& image,
                                        const std::string& tooltip,
                                        std::vector<TrayMenuEntry> menu) override {
    auto state = std::make_shared<IconState>();
    state->name = name;
    state->tooltip = to_utf16(tooltip);
    state->entries = std::move(menu);
    // At the size the notification area draws it, scaled here rather than by the shell.
    state->icon = icon_from_image(image, ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON));
    return std::make_unique<NotifyIcon>(std::move(state));
  }
};

}  // namespace

// Each call returns a separate facility.
std::shared_ptr<TrayFacility> make_notify_icon_tray() { return std::make_shared<NotifyIconTray>(); }

}  // namespace desktop_client::platform::windows_impl
