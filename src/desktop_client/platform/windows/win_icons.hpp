#pragma once

#include <windows.h>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::windows_impl {

// An icon of the image's size with its alpha channel; the caller destroys it (DestroyIcon).
// Throws when the image's size does not match its pixels or the system refuses the icon.
HICON icon_from_image(const Image& image);

}  // namespace desktop_client::platform::windows_impl
