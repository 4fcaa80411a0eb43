#include "service/qr_png.h"

#include <qrencode.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>

namespace nubo::service {

namespace {

void put_u32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

std::optional<QrModules> qr_encode(const std::string& text) {
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!code) return std::nullopt;
  QrModules qr;
  qr.size = code->width;
  qr.dark.resize(size_t(qr.size) * qr.size);
  for (size_t i = 0; i < qr.dark.size(); ++i) qr.dark[i] = code->data[i] & 1;
  return qr;
}

std::string qr_png(const QrModules& qr, int scale) {
  const int quiet = 4;
  const int side = (qr.size + 2 * quiet) * scale;
  std::vector<unsigned char> pixels(size_t(side) * side, 0xff);
  for (int y = 0; y < qr.size; ++y)
    for (int x = 0; x < qr.size; ++x) {
      if (!qr.dark[size_t(y) * qr.size + x]) continue;
      for (int dy = 0; dy < scale; ++dy)
        for (int dx = 0; dx < scale; ++dx)
          pixels[size_t((y + quiet) * scale + dy) * side + (x + quiet) * scale + dx] = 0;
    }
  return png_grey(side, side, pixels);
}

std::string png_grey(int width, int height, const std::vector<unsigned char>& pixels) {
  if (width <= 0 || height <= 0 || pixels.size() != size_t(width) * height)
    throw std::invalid_argument("png_grey: pixel count does not match the size");
  // Each row starts with its filter type (0: none).
  std::string raw;
  raw.reserve((size_t(width) + 1) * height);
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(pixels.data()) + size_t(y) * width, width);
  }
  uLongf packed_len = compressBound(raw.size());
  std::string packed(packed_len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_len,
                reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9) != Z_OK)
    throw std::runtime_error("png_grey: deflate failed");
  packed.resize(packed_len);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, static_cast<uint32_t>(width));
  put_u32(ihdr, static_cast<uint32_t>(height));
  ihdr +=
      std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit greyscale, deflate, no filter, no interlace
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

}  // namespace nubo::service
