/*
 * Creates and runs the main top-level window. The class is registered once; after CreateWindowExW,
 * the window's user data is pointed at the MainFrame and its procedure is swapped, so messages
 * reach handle. Sizes are given in 96-DPI pixels and scaled with MulDiv to the window's DPI, both
 * at creation and for the minimum track size. handle passes size, move, focus and destroy to the
 * FrameEvents callbacks and paints the optional background. On WM_NCDESTROY it detaches, so later
 * calls see no window. The destructor frees the brush and icons the frame owns.
 */
#include "desktop_client/platform/windows/main_frame.hpp"

#include <cctype>
#include <filesystem>
#include <stdexcept>

#include "desktop_client/platform/windows/wic_images.hpp"
#include "desktop_client/platform/windows/win_icons.hpp"
#include "desktop_client/platform/windows/win_text.hpp"
#include "desktop_client/util/console.hpp"

namespace desktop_client::platform::windows_impl {

namespace {

// The window's DPI (Windows 10 1607 and later); 96 where the system cannot tell.
UINT dpi_of(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  // Looked up once at run time so the program still starts where user32 has no GetDpiForWindow;
  // there every window counts as 96 DPI.
  static const auto get = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  const UINT dpi = get != nullptr && window != nullptr ? get(window) : 0;
  return dpi != 0 ? dpi : 96;
}

// Example: a width of 800 at 144 DPI gives 800*144/96 = 1200.
int scaled(int value, UINT dpi) { return MulDiv(value, static_cast<int>(dpi), 96); }

void register_class() {
  // The lambda runs once per process; a class already registered (ERROR_CLASS_ALREADY_EXISTS)
  // counts as success.
  static const bool registered = [] {
    WNDCLASSEXW klass{};
    klass.cbSize = sizeof klass;
    klass.style = CS_HREDRAW | CS_VREDRAW;
    klass.lpfnWndProc = DefWindowProcW;  // replaced per window once it knows its frame
    klass.hInstance = GetModuleHandleW(nullptr);
    klass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    klass.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    klass.lpszClassName = kMainWindowClass;
    return RegisterClassExW(&klass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  if (!registered) throw std::runtime_error("cannot register the main window's class: " + system_message(GetLastError()));
}

}  // namespace

std::optional<COLORREF> parse_colour(const std::string& text) {
  // Exactly '#' and six hex digits: "#FF8000" gives red 255, green 128, blue 0, while "#F80" gives
  // nullopt.
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  for (std::size_t i = 1; i < 7; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  // Each pair is parsed in base 16; the digits were checked above, so stoi cannot throw here.
  const auto part = [&](std::size_t at) { return static_cast<BYTE>(std::stoi(text.substr(at, 2), nullptr, 16)); };
  return RGB(part(1), part(3), part(5));
}

// The window goes before the brush and icons it uses; the small icon may be the same handle as the
// big one, so it is freed only when different.
MainFrame::~MainFrame() {
  destroy();
  if (brush_ != nullptr) DeleteObject(brush_);
  if (big_icon_ != nullptr) DestroyIcon(big_icon_);
  if (small_icon_ != nullptr && small_icon_ != big_icon_) DestroyIcon(small_icon_);
}

void MainFrame::create(const WindowOptions& options, const std::optional<std::string>& icon, FrameEvents events) {
  register_class();
  events_ = std::move(events);
  min_width_ = options.min_width;
  min_height_ = options.min_height;
  background_ = parse_colour(options.background_color);
  // A brush is made only for a valid colour; without one, WM_ERASEBKGND falls through to the
  // default procedure.
  if (background_) brush_ = CreateSolidBrush(*background_);
  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!options.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  window_ = CreateWindowExW(0, kMainWindowClass, to_utf16(options.title).c_str(), style, CW_USEDEFAULT,
                            CW_USEDEFAULT, options.width, options.height, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  if (window_ == nullptr) throw std::runtime_error("cannot create the main window: " + system_message(GetLastError()));
  // The frame pointer is stored before the procedure is swapped, so procedure finds the frame from
  // the first message it routes; messages sent during CreateWindowExW go to DefWindowProcW.
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&MainFrame::procedure));
  // The sizes are the page's pixels: on a screen of more dots per inch the window grows alike.
  const UINT dpi = dpi_of(window_);
  // The window is made at the unscaled size first, because its DPI is known only once it exists.
  SetWindowPos(window_, nullptr, 0, 0, scaled(options.width, dpi), scaled(options.height, dpi),
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  set_icons(icon);
  ShowWindow(window_, SW_SHOWNORMAL);
  UpdateWindow(window_);
}

void MainFrame::set_icons(const std::optional<std::string>& icon) {
  if (!icon || icon->empty()) return;
  const std::wstring path = to_utf16(*icon);
  try {
    // An .ico file is loaded twice, at the system's big and small icon sizes; any other image
    // gives one icon used for both.
    if (std::filesystem::path(path).extension() == L".ico") {
      big_icon_ = static_cast<HICON>(LoadImageW(nullptr, path.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                                GetSystemMetrics(SM_CYICON), LR_LOADFROMFILE));
      small_icon_ = static_cast<HICON>(LoadImageW(nullptr, path.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                  GetSystemMetrics(SM_CYSMICON), LR_LOADFROMFILE));
      // Only a missing big icon counts as failure; any exception is logged, and the window keeps
      // its class icon.
      if (big_icon_ == nullptr) throw std::runtime_error(system_message(GetLastError()));
    } else if (auto images = make_wic_images()) {
      big_icon_ = icon_from_image(images->open(*icon));
    }
  } catch (const std::exception& e) {
    error_line("[Window] cannot load the window icon " + *icon + ": " + e.what());
  }
  // The small icon falls back to the big one, which is why the destructor compares the two
  // handles.
  if (small_icon_ == nullptr) small_icon_ = big_icon_;
  if (big_icon_ == nullptr) return;
  SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon_));
  SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon_));
}

RECT MainFrame::client_bounds() const {
  RECT bounds{};
  if (window_ != nullptr) GetClientRect(window_, &bounds);
  return bounds;
}

void MainFrame::bring_forward(bool restore) {
  if (window_ == nullptr) return;
  // SW_RESTORE is used only when asked and the window is minimised; otherwise SW_SHOW keeps a
  // maximised or normal state.
  ShowWindow(window_, restore && IsIconic(window_) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(window_);
}

void MainFrame::destroy() {
  if (window_ != nullptr) DestroyWindow(window_);  // WM_NCDESTROY clears window_
}

LRESULT CALLBACK MainFrame::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Messages that arrive before the user data is set, or after WM_NCDESTROY clears it, go to the
  // default procedure.
  auto* frame = reinterpret_cast<MainFrame*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (frame == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  return frame->handle(message, wparam, lparam);
}

LRESULT MainFrame::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  // A local copy is used because WM_NCDESTROY clears window_ before the DefWindowProcW call at the
  // end.
  HWND window = window_;
  switch (message) {
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      const UINT dpi = dpi_of(window);
      // Only positive minima apply; zero leaves the system's minimum.
      if (min_width_ > 0) info->ptMinTrackSize.x = scaled(min_width_, dpi);
      if (min_height_ > 0) info->ptMinTrackSize.y = scaled(min_height_, dpi);
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // The system's suggested rectangle is already sized for the new DPI, so applying it keeps
      // the window in proportion on the new monitor.
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (events_.resized) events_.resized(client_bounds());
      return 0;
    case WM_MOVE:
      if (events_.moved) events_.moved();
      return 0;
    case WM_SETFOCUS:
      if (events_.focused) events_.focused();
      return 0;
    case WM_ERASEBKGND:
      if (brush_ == nullptr) break;
      {
        RECT area = client_bounds();
        FillRect(reinterpret_cast<HDC>(wparam), &area, brush_);
      }
      // Returning 1 tells the system the background is erased, so it is not erased again.
      return 1;
    case WM_DESTROY:
      if (events_.destroyed) events_.destroyed();
      return 0;
    case WM_NCDESTROY:
      // WM_NCDESTROY is the window's last message; after it, procedure finds no frame, and destroy
      // and client_bounds see no window.
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      window_ = nullptr;
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace desktop_client::platform::windows_impl
