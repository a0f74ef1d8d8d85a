#include "desktop_client/platform/windows/balloon_toast.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "desktop_client/platform/windows/win_text.hpp"

namespace desktop_client::platform::windows_impl {

namespace {

constexpr const wchar_t* WINDOW_CLASS = L"TallowinToastWindow";
constexpr UINT ICON_ID = 1;
constexpr UINT SCHEDULE_DISMISS = WM_APP + 1;
constexpr UINT_PTR DISMISS_TIMER = 1;

// Copies text into a fixed field, cut at a character boundary, always terminated.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], const std::wstring& text) {
  std::size_t n = std::min(text.size(), N - 1);
  if (n > 0 && n < text.size() && IS_HIGH_SURROGATE(text[n - 1])) --n;
  text.copy(field, n);
  field[n] = L'\0';
}

// The tray's icon while it is offered. Its mutex also guards every facility's balloon state,
// so a balloon is never put on an icon the tray is deleting.
struct Anchor {
  std::mutex mutex;
  HWND window = nullptr;
  UINT id = 0;
};

Anchor& anchor() {
  static Anchor instance;
  return instance;
}

struct Shared {
  NotifyIconCall call;

  // Creation of the timing window.
  std::mutex mutex;
  std::condition_variable ready;
  HWND window = nullptr;
  bool window_failed = false;
  UINT taskbar_created = 0;

  // Guarded by anchor().mutex.
  bool own_added = false;       // the facility's own icon is in the notification area
  HWND tray_window = nullptr;   // the tray icon that carries the latest balloon, if any
  UINT tray_id = 0;

  NOTIFYICONDATAW own_icon() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = ICON_ID;
    return data;
  }
};

// Timing window's thread: the balloon's time is up. The own icon goes (its balloon with it);
// a balloon on the tray's icon is taken down by an empty text, the icon itself stays.
void dismiss(Shared& shared) {
  Anchor& a = anchor();
  std::lock_guard<std::mutex> lock(a.mutex);
  if (shared.own_added) {
    NOTIFYICONDATAW data = shared.own_icon();
    shared.call(NIM_DELETE, &data);
    shared.own_added = false;
  }
  if (shared.tray_window && shared.tray_window == a.window && shared.tray_id == a.id) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = a.window;
    data.uID = a.id;
    data.uFlags = NIF_INFO;
    shared.call(NIM_MODIFY, &data);
  }
  shared.tray_window = nullptr;
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* shared = reinterpret_cast<Shared*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!shared) return ::DefWindowProcW(window, message, wparam, lparam);
  if (message == SCHEDULE_DISMISS) {
    ::SetTimer(window, DISMISS_TIMER, static_cast<UINT>(wparam), nullptr);  // the latest toast's time
    return 0;
  }
  if (message == WM_TIMER && wparam == DISMISS_TIMER) {
    ::KillTimer(window, DISMISS_TIMER);
    dismiss(*shared);
    return 0;
  }
  if (message == shared->taskbar_created && message != 0) {
    std::lock_guard<std::mutex> lock(anchor().mutex);
    shared->own_added = false;  // the new taskbar does not know the icon
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// The toast icon file at the sizes the system draws small and large icons (both null when it
// cannot be loaded as an icon). The shell keeps copies of what it is given.
class ToastIcons {
 public:
  explicit ToastIcons(const std::string& path) {
    if (path.empty()) return;
    const std::wstring file = to_utf16(path);
    small_ = load(file, SM_CXSMICON, SM_CYSMICON);
    large_ = load(file, SM_CXICON, SM_CYICON);
    if (!small_ || !large_) release();
  }
  ~ToastIcons() { release(); }
  ToastIcons(const ToastIcons&) = delete;
  ToastIcons& operator=(const ToastIcons&) = delete;
  HICON small_icon() const { return small_; }
  HICON large_icon() const { return large_; }

 private:
  static HICON load(const std::wstring& file, int width_metric, int height_metric) {
    return static_cast<HICON>(::LoadImageW(nullptr, file.c_str(), IMAGE_ICON, ::GetSystemMetrics(width_metric),
                                           ::GetSystemMetrics(height_metric), LR_LOADFROMFILE));
  }
  void release() {
    if (small_) ::DestroyIcon(small_);
    if (large_) ::DestroyIcon(large_);
    small_ = large_ = nullptr;
  }
  HICON small_ = nullptr;
  HICON large_ = nullptr;
};

// The balloon's part of the icon data: title, text, time, icon and sound.
void fill_balloon(NOTIFYICONDATAW& data, const Toast& toast, const ToastIcons& icons, unsigned duration) {
  copy_field(data.szInfoTitle, to_utf16(toast.title));
  // An empty text would take the balloon down instead of showing it.
  copy_field(data.szInfo, toast.message.empty() ? std::wstring(L" ") : to_utf16(toast.message));
  data.uTimeout = duration;  // older systems read it; newer ones keep their own time
  data.dwInfoFlags = icons.large_icon() ? NIIF_USER | NIIF_LARGE_ICON : NIIF_INFO;
  if (!toast.default_sound_once) data.dwInfoFlags |= NIIF_NOSOUND;
  data.hBalloonIcon = icons.large_icon();
}

class BalloonToast : public ToastFacility {
 public:
  BalloonToast(NotifyIconCall call, BalloonTimes times) : shared_(std::make_shared<Shared>()), times_(times) {
    shared_->call = call ? std::move(call) : NotifyIconCall([](DWORD message, NOTIFYICONDATAW* data) {
      return ::Shell_NotifyIconW(message, data);
    });
  }

  void show(const Toast& toast) override {
    const HWND window = owner_window();
    const ToastIcons icons(toast.icon_path);
    const unsigned duration = toast.long_duration ? times_.long_ms : times_.short_ms;
    NOTIFYICONDATAW balloon{};
    balloon.cbSize = sizeof balloon;
    fill_balloon(balloon, toast, icons, duration);

    Anchor& a = anchor();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (a.window) {
      NOTIFYICONDATAW data = balloon;
      data.hWnd = a.window;
      data.uID = a.id;
      data.uFlags = NIF_INFO;  // the tray's image, tip and menu stay as they are
      if (shared_->call(NIM_MODIFY, &data)) {
        shared_->tray_window = a.window;
        shared_->tray_id = a.id;
        ::PostMessageW(window, SCHEDULE_DISMISS, duration, 0);
        return;
      }
    }
    show_on_own_icon(balloon, toast, icons);
    ::PostMessageW(window, SCHEDULE_DISMISS, duration, 0);
  }

 private:
  // Under anchor().mutex. Adds the facility's own visible icon (or changes it while it is
  // there) with the balloon; throws when the notification area refuses.
  void show_on_own_icon(const NOTIFYICONDATAW& balloon, const Toast& toast, const ToastIcons& icons) {
    NOTIFYICONDATAW data = balloon;
    data.hWnd = shared_->window;
    data.uID = ICON_ID;
    data.uFlags = NIF_INFO | NIF_ICON | NIF_TIP;
    data.hIcon = icons.small_icon() ? icons.small_icon() : ::LoadIconW(nullptr, IDI_APPLICATION);
    copy_field(data.szTip, to_utf16(toast.app_id));
    BOOL ok = FALSE;
    if (shared_->own_added) ok = shared_->call(NIM_MODIFY, &data);
    if (ok) return;
    ::SetLastError(ERROR_SUCCESS);
    ok = shared_->call(NIM_ADD, &data);
    shared_->own_added = ok != FALSE;
    if (ok) return;
    const DWORD error = ::GetLastError();
    throw std::runtime_error("the notification area refused the balloon" +
                             (error != ERROR_SUCCESS ? ": " + system_message(error) : std::string()));
  }

  // The hidden window that times the take-down, made on first use on a thread that pumps its
  // messages for the life of the process.
  HWND owner_window() {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    if (!shared_->window && !shared_->window_failed && !started_) {
      started_ = true;
      std::thread([shared = shared_] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = window_proc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = WINDOW_CLASS;
        ::RegisterClassExW(&wc);
        HWND window = ::CreateWindowExW(0, WINDOW_CLASS, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                        ::GetModuleHandleW(nullptr), shared.get());
        {
          std::lock_guard<std::mutex> lock(shared->mutex);
          shared->window = window;
          shared->window_failed = window == nullptr;
          shared->taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
        }
        shared->ready.notify_all();
        if (!window) return;
        MSG message;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
      }).detach();
    }
    shared_->ready.wait_for(lock, std::chrono::seconds(10),
                            [&] { return shared_->window || shared_->window_failed; });
    if (!shared_->window) throw std::runtime_error("cannot create the notification window");
    return shared_->window;
  }

  std::shared_ptr<Shared> shared_;
  BalloonTimes times_;
  bool started_ = false;  // guarded by shared_->mutex
};

}  // namespace

std::shared_ptr<ToastFacility> make_balloon_toast(NotifyIconCall call, BalloonTimes times) {
  return std::make_shared<BalloonToast>(std::move(call), times);
}

void offer_balloon_icon(HWND window, UINT id) {
  Anchor& a = anchor();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.window = window;
  a.id = id;
}

void withdraw_balloon_icon(HWND window, UINT id) {
  Anchor& a = anchor();
  std::lock_guard<std::mutex> lock(a.mutex);
  if (a.window == window && a.id == id) {
    a.window = nullptr;
    a.id = 0;
  }
}

}  // namespace desktop_client::platform::windows_impl
