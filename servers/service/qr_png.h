// QR codes as PNG images, for the sign-in code the panel shows.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nubo::service {

// The modules of a QR code of `text` (true = dark), row by row; nullopt when it cannot be encoded.
struct QrModules {
  int size = 0;
  std::vector<bool> dark;
};
std::optional<QrModules> qr_encode(const std::string& text);

// An 8-bit greyscale PNG of the code, `scale` pixels per module and a quiet zone of 4 modules.
std::string qr_png(const QrModules& qr, int scale = 6);

// A PNG file of a greyscale image (one byte per pixel, row by row).
std::string png_grey(int width, int height, const std::vector<unsigned char>& pixels);

}  // namespace nubo::service
