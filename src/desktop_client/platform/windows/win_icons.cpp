/*
 * Turns an RGBA Image into an HICON with per-pixel alpha by copying it into a 32-bit top-down DIB
 * section. It can also resample the image to another size by area averaging. The sized
 * icon_from_image chains scaled_image and then the plain icon_from_image. Both entry points check
 * that the pixel buffer holds exactly width x height x 4 bytes before touching it.
 */
#include "desktop_client/platform/windows/win_icons.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "desktop_client/platform/windows/win_text.hpp"

namespace desktop_client::platform::windows_impl {

HICON icon_from_image(const Image& image) {
  // Without this check the copy loop below could read past the pixel buffer or write past the
  // DIB's bits.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    throw std::invalid_argument("tray image size does not match its pixels");
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  // A negative height makes the DIB rows run top-down, so row 0 of the Image is the top row of the
  // icon.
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
  // With these masks each pixel is stored in memory as B, G, R, A, so red and blue swap places
  // relative to the Image.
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
  // The error is saved first because the DeleteObject calls below may change the thread's last
  // error.
  const DWORD error = ::GetLastError();
  ::DeleteObject(colour);
  if (mask) ::DeleteObject(mask);
  if (!icon) throw std::runtime_error("cannot make the icon: " + system_message(error));
  return icon;
}

Image scaled_image(const Image& image, int width, int height) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("icon size must be positive");
  // The right size returns an unchecked copy; the pixel check then happens in icon_from_image.
  if (image.width == width && image.height == height) return image;
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    throw std::invalid_argument("tray image size does not match its pixels");
  }
  Image out;
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  // fx is the number of source pixels per target pixel: shrinking 32 to 16 gives fx = 2, so target
  // x = 3 covers source [6, 8).
  const double fx = static_cast<double>(image.width) / width;
  const double fy = static_cast<double>(image.height) / height;
  for (int y = 0; y < height; ++y) {
    const double y0 = y * fy;
    const double y1 = y0 + fy;
    for (int x = 0; x < width; ++x) {
      const double x0 = x * fx;
      const double x1 = x0 + fx;
      double sum[4] = {0, 0, 0, 0};
      double area = 0;
      for (int sy = static_cast<int>(y0); sy < image.height && sy < y1; ++sy) {
        // wy is the overlap of source row sy with [y0, y1). For 48 to 32, fy = 1.5 and y = 1 gives
        // y0 = 1.5 and y1 = 3, so row 1 weighs 0.5 and row 2 weighs 1.
        const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
        for (int sx = static_cast<int>(x0); sx < image.width && sx < x1; ++sx) {
          const double w = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
          const std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(sy) * image.width + sx) * 4];
          const double alpha = p[3] * w;
          // Colours are weighted by alpha, so a fully transparent source pixel adds no colour to
          // the sum.
          for (int c = 0; c < 3; ++c) sum[c] += p[c] * alpha;
          sum[3] += alpha;
          area += w;
        }
      }
      std::uint8_t* q = &out.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      // The colour is the alpha-weighted mean. A target pixel whose whole area is transparent
      // keeps colour 0.
      for (int c = 0; c < 3 && sum[3] > 0; ++c) q[c] = static_cast<std::uint8_t>(std::lround(sum[c] / sum[3]));
      // The alpha is the mean alpha over the covered area.
      q[3] = static_cast<std::uint8_t>(std::lround(area > 0 ? sum[3] / area : 0));
    }
  }
  return out;
}

HICON icon_from_image(const Image& image, int width, int height) {
  return icon_from_image(scaled_image(image, width, height));
}

}  // namespace desktop_client::platform::windows_impl
