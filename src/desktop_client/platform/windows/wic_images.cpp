/*
 * Decodes image files and draws anti-aliased ellipses on Windows, using the Windows Imaging
 * Component. open runs decode on a thread of its own with a multithreaded COM apartment and
 * rethrows any failure text on the caller's thread. decode takes the largest frame and converts it
 * to 32-bit RGBA, the byte order that blend writes. Both ellipse methods go through paint, which
 * walks the clipped bounding box, measures each pixel's coverage from 16 subsamples and blends
 * source-over with straight alpha. make_wic_images probes once for the imaging factory and returns
 * null when it cannot be made.
 */
#include "desktop_client/platform/windows/wic_images.hpp"

#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

#include "desktop_client/platform/windows/com_ptr.hpp"
#include "desktop_client/platform/windows/win_text.hpp"

namespace desktop_client::platform::windows_impl {

namespace {

// Turns a failed HRESULT into an exception whose text is the step's description followed by the
// system's message for that code.
void check(HRESULT hr, const std::string& what) {
  if (FAILED(hr)) throw std::runtime_error(what + ": " + system_message(static_cast<unsigned long>(hr)));
}

// Coverage (0..1) of one pixel by a shape, from 4 x 4 samples.
template <typename Inside>
double coverage(int x, int y, Inside inside) {
  // Samples sit at the quarter-cell centres, offsets 0.125, 0.375, 0.625 and 0.875. A pixel half
  // inside the shape scores 8 hits, giving 0.5.
  int hits = 0;
  for (int sy = 0; sy < 4; ++sy) {
    for (int sx = 0; sx < 4; ++sx) {
      if (inside(x + (sx + 0.5) / 4.0, y + (sy + 0.5) / 4.0)) ++hits;
    }
  }
  return hits / 16.0;
}

// Paints colour over the pixel with the given coverage (straight alpha, source over).
void blend(Image& image, int x, int y, Rgba colour, double cover) {
  if (cover <= 0) return;
  std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                                   static_cast<std::size_t>(x)) * 4];
  // The source alpha is scaled by coverage. For example, opaque colour at cover 0.5 over a
  // transparent pixel gives sa 0.5, da 0 and oa 0.5. mix then returns the source channel unchanged
  // and the alpha becomes 128. Over an opaque pixel, oa is 1.
  const double sa = colour.a / 255.0 * cover;
  const double da = p[3] / 255.0;
  const double oa = sa + da * (1 - sa);
  auto mix = [&](std::uint8_t s, std::uint8_t d) {
    // oa is zero only when both source and destination are fully transparent, so this guard avoids
    // dividing by zero.
    if (oa <= 0) return std::uint8_t{0};
    return static_cast<std::uint8_t>(std::clamp((s * sa + d * da * (1 - sa)) / oa + 0.5, 0.0, 255.0));
  };
  p[0] = mix(colour.r, p[0]);
  p[1] = mix(colour.g, p[1]);
  p[2] = mix(colour.b, p[2]);
  p[3] = static_cast<std::uint8_t>(std::clamp(oa * 255 + 0.5, 0.0, 255.0));
}

bool in_ellipse(double x, double y, double cx, double cy, double rx, double ry) {
  // A flat or inverted box has no interior, so it paints nothing.
  if (rx <= 0 || ry <= 0) return false;
  const double dx = (x - cx) / rx, dy = (y - cy) / ry;
  return dx * dx + dy * dy <= 1.0;
}

template <typename Inside>
void paint(Image& image, int x0, int y0, int x1, int y1, Rgba colour, Inside inside) {
  // The corners may come in either order and are inclusive, clipped to the image. For example,
  // x0=5 and x1=2 visits columns 2 to 5.
  for (int y = std::max(0, std::min(y0, y1)); y < std::min(image.height, std::max(y0, y1) + 1); ++y) {
    for (int x = std::max(0, std::min(x0, x1)); x < std::min(image.width, std::max(x0, x1) + 1); ++x) {
      blend(image, x, y, colour, coverage(x, y, inside));
    }
  }
}

class WicImageLibrary : public ImageLibrary {
 public:
  Image open(const std::string& path) override {
    Image image;
    std::string failure;
    // WIC objects need COM on the calling thread; a thread of our own leaves the caller's
    // apartment as it is.
    std::thread([&] {
      // The init result is kept so that CoUninitialize runs only after an initialisation that
      // succeeded.
      const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      try {
        image = decode(path);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (SUCCEEDED(init)) ::CoUninitialize();
    }).join();
    if (!failure.empty()) throw std::runtime_error(failure);
    return image;
  }

  Image create(int width, int height, Rgba fill) override {
    return Image::filled(width, height, fill);
  }

  void fill_ellipse(Image& image, int x0, int y0, int x1, int y1, Rgba fill) override {
    const double rx = (x1 - x0) / 2.0, ry = (y1 - y0) / 2.0;
    const double cx = x0 + rx, cy = y0 + ry;
    paint(image, x0, y0, x1, y1, fill, [&](double x, double y) { return in_ellipse(x, y, cx, cy, rx, ry); });
  }

  void outline_ellipse(Image& image, int x0, int y0, int x1, int y1, Rgba outline, int width) override {
    // The line lies inside the box: its outer edge is the box's ellipse.
    const double rx = (x1 - x0) / 2.0, ry = (y1 - y0) / 2.0;
    // With box 0..10 and width 2, the outer radius is 5 and the inner radius is 3. If width
    // reaches the radius, the inner test is always false and the ellipse is filled solid.
    if (width <= 0 || rx <= 0 || ry <= 0) return;
    const double cx = x0 + rx, cy = y0 + ry;
    paint(image, x0, y0, x1, y1, outline, [&](double x, double y) {
      return in_ellipse(x, y, cx, cy, rx, ry) && !in_ellipse(x, y, cx, cy, rx - width, ry - width);
    });
  }

 private:
  static Image decode(const std::string& path) {
    Com<IWICImagingFactory> factory;
    check(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                             reinterpret_cast<void**>(factory.out())),
          "cannot start the imaging component");
    Com<IWICBitmapDecoder> decoder;
    check(factory->CreateDecoderFromFilename(to_utf16(path).c_str(), nullptr, GENERIC_READ,
                                             WICDecodeMetadataCacheOnDemand, decoder.out()),
          "cannot read image " + path);
    UINT frames = 0;
    check(decoder->GetFrameCount(&frames), "cannot read image " + path);
    // Icon files hold several sizes: the largest is the one to scale down from.
    Com<IWICBitmapFrameDecode> best;
    UINT best_area = 0;
    for (UINT i = 0; i < frames; ++i) {
      Com<IWICBitmapFrameDecode> frame;
      if (FAILED(decoder->GetFrame(i, frame.out()))) continue;
      UINT w = 0, h = 0;
      frame->GetSize(&w, &h);
      // Comparing with a strict > keeps the first of equal-sized frames. Frames that fail to load
      // are skipped.
      if (!best.p || w * h > best_area) {
        if (best.p) best.p->Release();
        // Ownership moves from frame to best. Nulling frame stops its wrapper from releasing the
        // pointer now held by best.
        best.p = frame.p;
        frame.p = nullptr;
        best_area = w * h;
      }
    }
    if (!best.p) throw std::runtime_error("cannot read image " + path + ": no picture in it");
    Com<IWICFormatConverter> converter;
    check(factory->CreateFormatConverter(converter.out()), "cannot convert image " + path);
    check(converter->Initialize(best.p, GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                WICBitmapPaletteTypeCustom),
          "cannot convert image " + path);
    UINT w = 0, h = 0;
    check(converter->GetSize(&w, &h), "cannot convert image " + path);
    // Capping each side at 16384 bounds the buffer at 1 GiB and keeps both the stride (at most
    // 65536) and the byte count within UINT.
    if (w == 0 || h == 0 || w > 16384 || h > 16384) throw std::runtime_error("image too large: " + path);
    Image image;
    image.width = static_cast<int>(w);
    image.height = static_cast<int>(h);
    image.pixels.resize(static_cast<std::size_t>(w) * h * 4);
    // A null rectangle copies the whole image, and a stride of w*4 packs the rows with no gaps,
    // matching how blend indexes pixels.
    check(converter->CopyPixels(nullptr, w * 4, static_cast<UINT>(image.pixels.size()), image.pixels.data()),
          "cannot convert image " + path);
    return image;
  }
};

}  // namespace

std::shared_ptr<ImageLibrary> make_wic_images() {
  // Settled once: the component is part of every supported system, but say so when not.
  bool available = false;
  std::thread([&] {
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IWICImagingFactory* factory = nullptr;
    available = SUCCEEDED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                             IID_IWICImagingFactory, reinterpret_cast<void**>(&factory)));
    if (factory) factory->Release();
    if (SUCCEEDED(init)) ::CoUninitialize();
  }).join();
  // A null result tells the caller that no image support is available.
  if (!available) return nullptr;
  return std::make_shared<WicImageLibrary>();
}

}  // namespace desktop_client::platform::windows_impl
