// The application icon: one 32 x 32 RGBA image drawn in code and compiled in. It is the default
// window icon and the image of the status-bar entry; the same drawing at other sizes gives the
// icons installed for the desktop. Pure computation: any thread, no failure.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace nubo {

struct AppIcon {
  static constexpr int kWidth = 32;
  static constexpr int kHeight = 32;
  // Row-major, 4 bytes per pixel (R, G, B, A), not premultiplied; stride kWidth * 4.
  std::array<std::uint8_t, kWidth * kHeight * 4> rgba{};
};

const AppIcon& app_icon();

// The same image drawn at size x size pixels, in AppIcon's pixel layout (stride size * 4).
std::vector<std::uint8_t> draw_app_icon(int size);

}  // namespace nubo
