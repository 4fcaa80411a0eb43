#include "app_icon.h"

#include <algorithm>
#include <cmath>

namespace nubo {

namespace {

struct Rgba {
  double r, g, b, a;
};

// Source-over of a straight-alpha colour onto a straight-alpha pixel.
void blend(std::uint8_t* px, Rgba c) {
  double da = px[3] / 255.0;
  double oa = c.a + da * (1 - c.a);
  if (oa <= 0) return;
  auto mix = [&](int i, double s) {
    double d = px[i] / 255.0;
    px[i] = static_cast<std::uint8_t>(std::lround(255 * (s * c.a + d * da * (1 - c.a)) / oa));
  };
  mix(0, c.r);
  mix(1, c.g);
  mix(2, c.b);
  px[3] = static_cast<std::uint8_t>(std::lround(255 * oa));
}

// Coverage of a pixel by a shape given as a signed distance in pixels (negative inside),
// anti-aliased over one pixel.
double coverage(double distance) { return std::clamp(0.5 - distance, 0.0, 1.0); }

}  // namespace

// The drawing is laid out on a 32-unit square; at other sizes a unit spans size / 32 pixels, so
// the 32-pixel image is the same at every size and larger ones are sharper, not blown up.
std::vector<std::uint8_t> draw_app_icon(int size) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4, 0);
  const double scale = size / 32.0;
  // The accent colour #92ecff and a deeper and a lighter tone of it.
  const Rgba accent{0x92 / 255.0, 0xec / 255.0, 0xff / 255.0, 1};
  const Rgba deep{0x4f / 255.0, 0xb8 / 255.0, 0xe0 / 255.0, 1};
  const Rgba light{0xe6 / 255.0, 0xfa / 255.0, 1, 1};
  const double cx = 16, cy = 13, rx = 12, ry = 10;

  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      std::uint8_t* px = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      const double fx = (x + 0.5) / scale, fy = (y + 0.5) / scale;

      // Tentacles: four wavy strands below the bell, fading out downwards.
      for (int t = 0; t < 4; ++t) {
        double base = 8.5 + t * 5.0;
        if (fy < cy || fy > 31) continue;
        double along = (fy - cy) / (31 - cy);
        double wave = base + 1.6 * std::sin(fy * 0.7 + t * 1.3);
        double c = coverage((std::abs(fx - wave) - 0.9) * scale);
        if (c > 0) blend(px, {deep.r, deep.g, deep.b, c * 0.85 * (1 - along)});
      }

      // The bell: the upper half of an ellipse with a slightly scalloped rim.
      double nx = (fx - cx) / rx, ny = (fy - cy) / ry;
      double rim = cy + 1.2 * std::cos((fx - cx) * 1.1);
      if (fy <= rim + 1) {
        double d = (std::sqrt(nx * nx + ny * ny) - 1) * std::min(rx, ry);
        d = std::max(d, fy - rim);
        double c = coverage(d * scale);
        if (c > 0) {
          // Lighter towards the top-left, like light through water.
          double shade = std::clamp(0.5 + 0.5 * (nx * 0.4 + ny * 0.8), 0.0, 1.0);
          Rgba col{accent.r + (deep.r - accent.r) * shade, accent.g + (deep.g - accent.g) * shade,
                   accent.b + (deep.b - accent.b) * shade, c * 0.95};
          blend(px, col);
        }
      }

      // A highlight on the bell and two small bubbles.
      auto disc = [&](double x0, double y0, double r, Rgba col) {
        double c = coverage((std::hypot(fx - x0, fy - y0) - r) * scale);
        if (c > 0) blend(px, {col.r, col.g, col.b, col.a * c});
      };
      disc(11.5, 8.5, 2.2, {light.r, light.g, light.b, 0.9});
      disc(26.5, 4.5, 1.6, {light.r, light.g, light.b, 0.8});
      disc(28.5, 9.0, 1.0, {light.r, light.g, light.b, 0.7});
    }
  }
  return rgba;
}

const AppIcon& app_icon() {
  static const AppIcon icon = [] {
    AppIcon icon;
    const auto drawn = draw_app_icon(AppIcon::kWidth);
    std::copy(drawn.begin(), drawn.end(), icon.rgba.begin());
    return icon;
  }();
  return icon;
}

}  // namespace nubo
