// SHA-256, for storing sign-in tokens as digests only.
#pragma once

#include <string>
#include <string_view>

namespace nubo::service {

// The digest of `data` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

}  // namespace nubo::service
