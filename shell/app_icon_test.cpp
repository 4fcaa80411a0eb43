#include "app_icon.h"

#include <gtest/gtest.h>

namespace {

const std::uint8_t* pixel(int x, int y) {
  return &nubo::app_icon().rgba[(y * nubo::AppIcon::kWidth + x) * 4];
}

TEST(AppIcon, ATransparentBackgroundAroundAnOpaqueAccentBell) {
  // Corners are see-through, so the icon sits on any panel colour.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}})
    EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;
  // The bell's centre is nearly opaque and in the accent's blue-cyan tones (blue high, red low).
  const auto* c = pixel(16, 9);
  EXPECT_GT(c[3], 200);
  EXPECT_GT(c[2], 200);
  EXPECT_LT(c[0], c[1]);
  EXPECT_LT(c[1], c[2] + 1);
  // Something is drawn below the bell too (the tentacles).
  int drawn_below = 0;
  for (int y = 20; y < 30; ++y)
    for (int x = 0; x < 32; ++x) drawn_below += pixel(x, y)[3] > 40;
  EXPECT_GT(drawn_below, 20);
}

}  // namespace
