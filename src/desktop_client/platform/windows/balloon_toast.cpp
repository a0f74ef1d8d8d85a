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

struct Shared {
  NotifyIconCall call;
  std::mutex mutex;
  std::condition_variable ready;
  HWND window = nullptr;
  bool window_failed = false;
  bool added = false;
  UINT taskbar_created = 0;

  NOTIFYICONDATAW base() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = ICON_ID;
    return data;
  }
};

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* shared = reinterpret_cast<Shared*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!shared) return ::DefWindowProcW(window, message, wparam, lparam);
  if (message == SCHEDULE_DISMISS) {
    ::SetTimer(window, DISMISS_TIMER, static_cast<UINT>(wparam), nullptr);
    return 0;
  }
  if (message == WM_TIMER && wparam == DISMISS_TIMER) {
    ::KillTimer(window, DISMISS_TIMER);
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->added) {
      NOTIFYICONDATAW data = shared->base();
      data.uFlags = NIF_INFO;  // an empty text takes the balloon down
      shared->call(NIM_MODIFY, &data);
    }
    return 0;
  }
  if (message == shared->taskbar_created && message != 0) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->added = false;  // the new taskbar does not know the icon
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

class BalloonToast : public ToastFacility {
 public:
  explicit BalloonToast(NotifyIconCall call) : shared_(std::make_shared<Shared>()) {
    shared_->call = call ? std::move(call) : NotifyIconCall([](DWORD message, NOTIFYICONDATAW* data) {
      return ::Shell_NotifyIconW(message, data);
    });
  }

  void show(const Toast& toast) override {
    const HWND window = owner_window();
    HICON icon = nullptr;
    if (!toast.icon_path.empty()) {
      icon = static_cast<HICON>(::LoadImageW(nullptr, to_utf16(toast.icon_path).c_str(), IMAGE_ICON,
                                             ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON),
                                             LR_LOADFROMFILE));
    }
    NOTIFYICONDATAW data = shared_->base();
    data.hWnd = window;
    data.uFlags = NIF_INFO | NIF_ICON | NIF_TIP | NIF_STATE;
    data.dwState = NIS_HIDDEN;
    data.dwStateMask = NIS_HIDDEN;
    data.hIcon = icon ? icon : ::LoadIconW(nullptr, IDI_APPLICATION);
    copy_field(data.szTip, to_utf16(toast.app_id));
    copy_field(data.szInfoTitle, to_utf16(toast.title));
    // An empty text would take the balloon down instead of showing it.
    copy_field(data.szInfo, toast.message.empty() ? std::wstring(L" ") : to_utf16(toast.message));
    const unsigned duration = toast.long_duration ? LONG_TOAST_MS : SHORT_TOAST_MS;
    data.uTimeout = duration;  // older systems read it; newer ones keep their own time
    data.dwInfoFlags = icon ? NIIF_USER | NIIF_LARGE_ICON : NIIF_INFO;
    if (!toast.default_sound_once) data.dwInfoFlags |= NIIF_NOSOUND;
    if (icon) data.hBalloonIcon = icon;

    std::string failure;
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      BOOL ok = FALSE;
      if (shared_->added) ok = shared_->call(NIM_MODIFY, &data);
      if (!ok) {
        ::SetLastError(ERROR_SUCCESS);
        ok = shared_->call(NIM_ADD, &data);
        if (!ok) {
          const DWORD error = ::GetLastError();
          failure = "the notification area refused the balloon" +
                    (error != ERROR_SUCCESS ? ": " + system_message(error) : std::string());
        }
        shared_->added = ok != FALSE;
      }
    }
    // The shell keeps its own copy of the icon.
    if (icon) ::DestroyIcon(icon);
    if (!failure.empty()) throw std::runtime_error(failure);
    ::PostMessageW(window, SCHEDULE_DISMISS, duration, 0);
  }

 private:
  // The hidden window that owns the icon, made on first use on a thread that pumps its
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
  bool started_ = false;  // guarded by shared_->mutex
};

}  // namespace

std::shared_ptr<ToastFacility> make_balloon_toast(NotifyIconCall call) {
  return std::make_shared<BalloonToast>(std::move(call));
}

}  // namespace desktop_client::platform::windows_impl
