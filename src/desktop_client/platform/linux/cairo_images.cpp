/*
 * Opens image files with gdk-pixbuf into straight RGBA bytes and draws ellipses on such images
 * with cairo. Each drawing call checks the image, copies its pixels into a fresh ARGB32 surface,
 * runs a painting callback on a cairo context, and then copies the result back. The ellipse calls
 * only build the path, set the colour and fill or stroke inside that callback. Nothing is kept
 * between calls: each surface and context is made and destroyed within one draw.
 */
#include "desktop_client/platform/linux/cairo_images.hpp"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string>

namespace desktop_client::platform::linux_impl {

namespace {

// Every later index into pixels assumes width*height*4 bytes: a 3x2 image must hold exactly 24
// bytes, and zero or negative sizes are refused.
void check_size(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() !=
          static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    throw std::invalid_argument("image size does not match its pixels");
  }
}

// Draws on the image through a cairo surface. Cairo keeps premultiplied native-endian ARGB32,
// our images straight RGBA bytes, so the pixels are converted there and back.
void draw(Image& image, const std::function<void(cairo_t*)>& paint) {
  check_size(image);
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    throw std::runtime_error("cannot create a drawing surface");
  }
  // Flushing before touching the data and marking it dirty after writing are cairo's rules for
  // direct pixel access.
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < image.width; ++x) {
      const Rgba p = image.at(x, y);
      // Premultiplies with rounding: c=255 at a=128 gives (255*128+127)/255 = 128.
      auto pre = [&](std::uint8_t c) { return static_cast<std::uint32_t>((c * p.a + 127) / 255); };
      row[x] = (static_cast<std::uint32_t>(p.a) << 24) | (pre(p.r) << 16) | (pre(p.g) << 8) | pre(p.b);
    }
  }
  cairo_surface_mark_dirty(surface);

  cairo_t* cr = cairo_create(surface);
  paint(cr);
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    throw std::runtime_error(std::string("drawing failed: ") + cairo_status_to_string(status));
  }

  // Undoes the premultiplication: 128 at a=128 gives (128*255+64)/128 = 255, capped at 255. A
  // fully transparent pixel comes back as all zeros, whatever colour it had.
  for (int y = 0; y < image.height; ++y) {
    const auto* row =
        reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t v = row[x];
      const std::uint32_t a = v >> 24;
      auto straight = [&](std::uint32_t c) {
        return static_cast<std::uint8_t>(a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
      };
      std::uint8_t* out = &image.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                                         static_cast<std::size_t>(x)) * 4];
      // The ARGB32 word is taken apart as a number, so byte order does not matter here; red, green
      // and blue go to bytes 0 to 2 and alpha to byte 3.
      out[0] = straight((v >> 16) & 0xFF);
      out[1] = straight((v >> 8) & 0xFF);
      out[2] = straight(v & 0xFF);
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  cairo_surface_destroy(surface);
}

// The ellipse inscribed in the box as the current path.
void ellipse_path(cairo_t* cr, double cx, double cy, double rx, double ry) {
  // Scaling a unit circle gives the ellipse. Restoring afterwards keeps the path but drops the
  // scale, so a later stroke uses the line width in pixels instead of one stretched by rx and ry.
  cairo_save(cr);
  cairo_translate(cr, cx, cy);
  cairo_scale(cr, rx, ry);
  cairo_new_path(cr);
  cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
  cairo_close_path(cr);
  cairo_restore(cr);
}

void set_colour(cairo_t* cr, Rgba c) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

}  // namespace

Image CairoImageLibrary::open(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!loaded) {
    std::string message = error ? error->message : "cannot read image";
    if (error) g_error_free(error);
    throw std::runtime_error(message);
  }
  // One layout from here on: 8-bit RGBA.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  if (!rgba) throw std::runtime_error("cannot convert image: " + path);

  Image image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  // Rows may be padded past width*4 bytes, so each row is copied on its own into the tightly
  // packed pixels.
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* data = gdk_pixbuf_read_pixels(rgba);
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  image.pixels.resize(row_bytes * static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(&image.pixels[row_bytes * static_cast<std::size_t>(y)],
                data + static_cast<std::ptrdiff_t>(y) * stride, row_bytes);
  }
  g_object_unref(rgba);
  return image;
}

Image CairoImageLibrary::create(int width, int height, Rgba fill) {
  return Image::filled(width, height, fill);
}

void CairoImageLibrary::fill_ellipse(Image& image, int x0, int y0, int x1, int y1, Rgba fill) {
  // The box runs from x0 to x1: x0=2, x1=12 gives rx=5 around centre 7. An empty or inverted box
  // draws nothing.
  const double rx = (x1 - x0) / 2.0, ry = (y1 - y0) / 2.0;
  if (rx <= 0 || ry <= 0) return;
  draw(image, [&](cairo_t* cr) {
    ellipse_path(cr, x0 + rx, y0 + ry, rx, ry);
    set_colour(cr, fill);
    cairo_fill(cr);
  });
}

void CairoImageLibrary::outline_ellipse(Image& image, int x0, int y0, int x1, int y1,
                                        Rgba outline, int width) {
  // The line lies inside the box: its outer edge is the box's ellipse.
  const double half = width / 2.0;
  // Example: a box 0..20 with width 4 gives half 2 and rx 8, so the stroke covers radii 6 to 10
  // and ends at the box edge.
  const double rx = (x1 - x0) / 2.0 - half, ry = (y1 - y0) / 2.0 - half;
  if (width <= 0 || rx <= 0 || ry <= 0) return;
  draw(image, [&](cairo_t* cr) {
    ellipse_path(cr, x0 + (x1 - x0) / 2.0, y0 + (y1 - y0) / 2.0, rx, ry);
    set_colour(cr, outline);
    cairo_set_line_width(cr, width);
    cairo_stroke(cr);
  });
}

std::shared_ptr<ImageLibrary> make_cairo_images() { return std::make_shared<CairoImageLibrary>(); }

}  // namespace desktop_client::platform::linux_impl
