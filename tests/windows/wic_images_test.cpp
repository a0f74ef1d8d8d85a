/*
 * Tests the WIC-backed image facility that make_wic_images returns. The first test opens PNG and
 * icon assets and expects a std::runtime_error for a file that is not an image or that is missing.
 * The second test builds a tray picture with create, fill_ellipse and outline_ellipse, then checks
 * single pixels.
 */
#include "desktop_client/platform/windows/wic_images.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "windows_test_support.hpp"

namespace {

using desktop_client::platform::Image;
using desktop_client::platform::Rgba;
using desktop_client::platform::windows_impl::to_utf8;

// The repository's asset folder, from the source folder the build passes in.
std::string asset(const std::string& name) {
  // folder_from_environment puts "Z:" before a path that starts with "/", so under wine the asset
  // is read through drive Z:.
  return wintest::folder_from_environment("TALLOWIN_SOURCE_DIR") + "/assets/" + name;
}

// Compares all four channels, alpha included, so a clear pixel never matches opaque black.
bool same(Rgba a, Rgba b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

TEST(WicImages, OpensPngAndIconFilesAndRefusesOtherFiles) {
  auto images = desktop_client::platform::windows_impl::make_wic_images();
  ASSERT_NE(images, nullptr);
  for (const char* name : {"icon.png", "icon.ico", "favicon-256.png"}) {
    SCOPED_TRACE(name);
    const Image image = images->open(asset(name));
    EXPECT_GT(image.width, 0);
    // Each pixel takes four bytes: a 16 by 16 image needs 1024.
    EXPECT_EQ(image.pixels.size(), static_cast<std::size_t>(image.width) * image.height * 4);
  }
  wintest::TempFolder temp;
  const auto text = temp.path() / L"icon.png";
  // The name ends in .png but the content is text, so the decoding step itself has to reject it.
  std::ofstream(text) << "not an image";
  EXPECT_THROW(images->open(to_utf8(text.wstring())), std::runtime_error);
  EXPECT_THROW(images->open(to_utf8((temp.path() / L"missing.png").wstring())), std::runtime_error);
}

TEST(WicImages, DrawnTrayPictureIsAGreenDiscWithAWhiteRing) {
  auto images = desktop_client::platform::windows_impl::make_wic_images();
  ASSERT_NE(images, nullptr);
  Image image = images->create(64, 64, {0, 0, 0, 0});
  images->fill_ellipse(image, 4, 4, 60, 60, {16, 185, 129, 255});
  images->outline_ellipse(image, 16, 16, 48, 48, {255, 255, 255, 255}, 4);
  const Rgba green{16, 185, 129, 255}, white{255, 255, 255, 255}, clear{0, 0, 0, 0};
  struct Probe {
    int x, y;
    Rgba expected;
  };
  // The disc spans 4 to 60 and the ring's bounds span 16 to 48. (6,32) lies between them, (18,32)
  // and (32,45) fall within four pixels of the ring's bounds, and (25,32) lies inside the ring.
  const Probe probes[] = {
      {0, 0, clear}, {63, 63, clear}, {2, 32, clear},  // outside the disc
      {6, 32, green}, {32, 6, green},                  // disc, outside the ring
      {18, 32, white}, {32, 45, white},                // on the ring
      {32, 32, green}, {25, 32, green},                // inside the ring
  };
  for (const Probe& p : probes) {
    const Rgba got = image.at(p.x, p.y);
    EXPECT_TRUE(same(got, p.expected)) << p.x << "," << p.y << " = " << int(got.r) << " " << int(got.g) << " "
                                       << int(got.b) << " " << int(got.a);
  }
}

}  // namespace
