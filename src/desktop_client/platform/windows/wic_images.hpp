#pragma once

#include <memory>

#include "desktop_client/platform/facilities.hpp"

namespace desktop_client::platform::windows_impl {

// The image library: files are decoded with the Windows Imaging Component (PNG, ICO, BMP,
// JPEG, ...; the largest frame of an icon file), drawing is done here with smoothed edges.
// Null when the imaging component cannot be created.
std::shared_ptr<ImageLibrary> make_wic_images();

}  // namespace desktop_client::platform::windows_impl
