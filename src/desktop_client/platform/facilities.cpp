/*
 * Holds the process's one Facilities object and builds single-colour images. The object is a
 * function-local static made on first use; install_facilities overwrites it by move, so references
 * already taken from process_facilities see the new members.
 */
#include "desktop_client/platform/facilities.hpp"

#include <stdexcept>

namespace desktop_client::platform {

namespace {
Facilities& storage() {
  static Facilities facilities;
  return facilities;
}
}  // namespace

Facilities& process_facilities() { return storage(); }

void install_facilities(Facilities facilities) { storage() = std::move(facilities); }

Image Image::filled(int width, int height, Rgba fill) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("image size must be positive");
  Image image;
  image.width = width;
  image.height = height;
  // Both sides are widened to size_t before multiplying; a 2 x 3 picture gets 2 * 3 * 4 = 24
  // bytes, four per pixel.
  image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = fill.r;
    image.pixels[i + 1] = fill.g;
    image.pixels[i + 2] = fill.b;
    image.pixels[i + 3] = fill.a;
  }
  return image;
}

}  // namespace desktop_client::platform
