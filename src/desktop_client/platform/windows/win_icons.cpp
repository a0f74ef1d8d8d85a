#include "desktop_client/platform/windows/win_icons.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "desktop_client/platform/windows/win_text.hpp"

namespace desktop_client::platform::windows_impl {

HICON icon_from_image(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    throw std::invalid_argument("tray image size does not match its pixels");
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height;  // top-down, like Image
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                      &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (!colour || !bits) throw std::runtime_error("cannot make the icon bitmap: " + system_message(::GetLastError()));
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    out[i + 0] = image.pixels[i + 2];
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i + 0];
    out[i + 3] = image.pixels[i + 3];
  }
  // The alpha channel decides; the mask only has to exist.
  HBITMAP mask = ::CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  HICON icon = mask ? ::CreateIconIndirect(&info) : nullptr;
  const DWORD error = ::GetLastError();
  ::DeleteObject(colour);
  if (mask) ::DeleteObject(mask);
  if (!icon) throw std::runtime_error("cannot make the icon: " + system_message(error));
  return icon;
}

}  // namespace desktop_client::platform::windows_impl
