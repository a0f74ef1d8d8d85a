#pragma once

#include <windows.h>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::windows_impl {

// An icon of the image's size with its alpha channel; the caller destroys it (DestroyIcon).
// Throws when the image's size does not match its pixels or the system refuses the icon.
HICON icon_from_image(const Image& image);

// The same at width x height (the size the system draws the icon at): each pixel the average
// of the image's area under it, weighted by alpha, so edges stay smooth and transparent
// pixels lend no colour.
HICON icon_from_image(const Image& image, int width, int height);

// The image resampled that way; the image itself when the size is already right.
Image scaled_image(const Image& image, int width, int height);

}  // namespace desktop_client::platform::windows_impl
