// SHA-256 (libcrypto), so that sign-in tokens are kept and compared as digests only (the pet
// service's store, the companion's copy of its pet). Any thread; throws only when the library has
// no SHA-256, which a working install always has.
#pragma once

#include <string>
#include <string_view>

namespace nubo::common {

// The digest of `data` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

}  // namespace nubo::common
