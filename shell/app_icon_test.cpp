#include "app_icon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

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

TEST(AppIcon, OtherSizesDrawTheSamePicture) {
  const auto& icon = nubo::app_icon().rgba;
  const auto same = nubo::draw_app_icon(32);
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), same.begin(), same.end()));
  // Each 2 x 2 block of the 64-pixel icon averages to about its pixel of the 32-pixel one.
  // Compared premultiplied, so that a see-through pixel's colour does not count.
  const auto big = nubo::draw_app_icon(64);
  ASSERT_EQ(big.size(), 64u * 64 * 4);
  auto premultiplied = [](const std::uint8_t* px, int ch) {
    return ch == 3 ? px[3] : px[ch] * px[3] / 255;
  };
  int drawn = 0, far = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      drawn += icon[(y * 32 + x) * 4 + 3] > 0;
      for (int ch = 0; ch < 4; ++ch) {
        int sum = 0;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx)
            sum += premultiplied(&big[((2 * y + dy) * 64 + 2 * x + dx) * 4], ch);
        far += std::abs(sum / 4 - premultiplied(&icon[(y * 32 + x) * 4], ch)) > 40;
      }
    }
  EXPECT_GT(drawn, 300);
  EXPECT_LT(far, drawn / 25);  // a few pixels of the thinnest strokes at most
}

}  // namespace
