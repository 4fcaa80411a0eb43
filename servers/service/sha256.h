// SHA-256 (libcrypto), for storing sign-in tokens as digests only. Any thread; throws only when
// the library has no SHA-256, which a working install always has.
#pragma once

#include <string>
#include <string_view>

namespace nubo::service {

// The digest of `data` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

}  // namespace nubo::service
