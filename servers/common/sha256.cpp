/*
 * Hashes the input in one libcrypto call and writes the digest bytes as two hex digits, high half
 * first, so 0x0f becomes "0f"; a failed digest call throws.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace nubo::common {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 15]);
  }
  return out;
}

}  // namespace nubo::common
