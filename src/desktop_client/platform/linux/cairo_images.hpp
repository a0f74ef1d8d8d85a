#pragma once

#include <memory>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::linux_impl {

// Opens image files with gdk-pixbuf (PNG, ICO and the other formats it has loaders for) and
// draws with cairo. Safe to use from any thread: every call works on its own objects.
class CairoImageLibrary : public ImageLibrary {
 public:
  Image open(const std::string& path) override;
  Image create(int width, int height, Rgba fill) override;
  void fill_ellipse(Image& image, int x0, int y0, int x1, int y1, Rgba fill) override;
  void outline_ellipse(Image& image, int x0, int y0, int x1, int y1, Rgba outline,
                       int width) override;
};

std::shared_ptr<ImageLibrary> make_cairo_images();

}  // namespace desktop_client::platform::linux_impl
