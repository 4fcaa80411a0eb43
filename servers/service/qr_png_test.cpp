#include "service/qr_png.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>

namespace nubo::service {
namespace {

uint32_t u32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
         uint32_t(uint8_t(s[at + 2])) << 8 | uint32_t(uint8_t(s[at + 3]));
}

struct Chunk {
  std::string type, data;
};

// Splits a PNG file into its chunks, checking every CRC.
std::vector<Chunk> chunks(const std::string& png) {
  std::vector<Chunk> out;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = u32(png, at);
    Chunk c{png.substr(at + 4, 4), png.substr(at + 8, len)};
    const std::string typed = png.substr(at + 4, 4 + len);
    EXPECT_EQ(u32(png, at + 8 + len),
              crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size()))
        << c.type;
    out.push_back(c);
    at += 12 + len;
  }
  return out;
}

TEST(QrPng, ImageShowsEveryModuleWithAQuietZone) {
  auto qr =
      qr_encode("http://127.0.0.1:18790/login/confirm?scene=0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(qr);
  ASSERT_GE(qr->size, 21);
  // Finder pattern in the top-left corner: a dark 7x7 ring around a light one.
  for (int i = 0; i < 7; ++i) {
    EXPECT_TRUE(qr->dark[i]);
    EXPECT_TRUE(qr->dark[size_t(i) * qr->size]);
    EXPECT_TRUE(qr->dark[size_t(6) * qr->size + i]);
  }
  EXPECT_FALSE(qr->dark[size_t(1) * qr->size + 1]);

  const int scale = 3;
  const std::string png = qr_png(*qr, scale);
  auto parts = chunks(png);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].type, "IHDR");
  EXPECT_EQ(parts[1].type, "IDAT");
  EXPECT_EQ(parts[2].type, "IEND");
  const int side = (qr->size + 8) * scale;
  EXPECT_EQ(u32(parts[0].data, 0), uint32_t(side));
  EXPECT_EQ(u32(parts[0].data, 4), uint32_t(side));
  EXPECT_EQ(parts[0].data.substr(8), std::string("\x08\x00\x00\x00\x00", 5));

  std::string raw(size_t(side) * (side + 1), '\0');
  uLongf raw_len = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len,
                       reinterpret_cast<const Bytef*>(parts[1].data.data()), parts[1].data.size()),
            Z_OK);
  ASSERT_EQ(raw_len, raw.size());
  auto pixel = [&](int x, int y) { return uint8_t(raw[size_t(y) * (side + 1) + 1 + x]); };
  for (int y = 0; y < side; ++y)
    EXPECT_EQ(raw[size_t(y) * (side + 1)], '\0') << "filter of row " << y;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const int mx = x / scale - 4, my = y / scale - 4;
      const bool in_code = mx >= 0 && my >= 0 && mx < qr->size && my < qr->size;
      const bool dark = in_code && qr->dark[size_t(my) * qr->size + mx];
      ASSERT_EQ(pixel(x, y), dark ? 0 : 255) << "at " << x << "," << y;
    }
}

TEST(QrPng, RefusesPixelsThatDoNotMatchTheSize) {
  EXPECT_THROW(png_grey(2, 2, {0, 0, 0}), std::invalid_argument);
}

}  // namespace
}  // namespace nubo::service
