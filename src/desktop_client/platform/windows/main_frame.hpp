#pragma once

// The main window's own top-level window for an embedded web view: title, first size, minimum
// size (WM_GETMINMAXINFO), resizable or not, background colour and icon, all scaled to the
// window's DPI and kept so when it moves between monitors. The web view fills its client area
// through the events it reports. UI thread only.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::windows_impl {

// The window's class name, for finding it on the desktop.
inline constexpr const wchar_t* kMainWindowClass = L"TallowinMainWindow";

struct FrameEvents {
  std::function<void(RECT client)> resized;
  std::function<void()> moved;
  std::function<void()> focused;
  std::function<void()> destroyed;  // the window is gone (closed by the user or destroyed)
};

class MainFrame {
 public:
  MainFrame() = default;
  MainFrame(const MainFrame&) = delete;
  MainFrame& operator=(const MainFrame&) = delete;
  ~MainFrame();

  // Creates and shows the window; icon: an .ico file, or any image the imaging component
  // reads (none, or one that cannot be read: the program's own icon, with a console line).
  // Throws with the system's message when the window cannot be made.
  void create(const WindowOptions& options, const std::optional<std::string>& icon, FrameEvents events);

  HWND handle() const { return window_; }
  RECT client_bounds() const;
  std::optional<COLORREF> background() const { return background_; }

  // Shows the window (also from minimised when restore) and brings it to the front.
  void bring_forward(bool restore);
  // No effect when the window is gone.
  void destroy();

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void set_icons(const std::optional<std::string>& icon);

  HWND window_ = nullptr;
  FrameEvents events_;
  int min_width_ = 0;
  int min_height_ = 0;
  std::optional<COLORREF> background_;
  HBRUSH brush_ = nullptr;
  HICON big_icon_ = nullptr;
  HICON small_icon_ = nullptr;
};

// "#RRGGBB" as a colour; nullopt for any other text.
std::optional<COLORREF> parse_colour(const std::string& text);

}  // namespace desktop_client::platform::windows_impl
