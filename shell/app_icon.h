// The application icon: one 32 x 32 RGBA image drawn in code and compiled in. It is the default
// window icon and the image of the status-bar entry.
#pragma once

#include <array>
#include <cstdint>

namespace nubo {

struct AppIcon {
  static constexpr int kWidth = 32;
  static constexpr int kHeight = 32;
  // Row-major, 4 bytes per pixel (R, G, B, A), not premultiplied; stride kWidth * 4.
  std::array<std::uint8_t, kWidth * kHeight * 4> rgba{};
};

const AppIcon& app_icon();

}  // namespace nubo
