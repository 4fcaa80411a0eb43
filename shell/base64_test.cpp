/*
 * Checks both directions on known pairs covering each padding length, then texts the decoder must
 * refuse.
 */
#include "base64.h"

#include <utility>

#include <gtest/gtest.h>

namespace nubo {
namespace {

TEST(Base64, MatchesThePagesEncoding) {
  const std::pair<std::string, std::string> pairs[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\0", 3), "//4A"}};
  for (const auto& [plain, encoded] : pairs) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain) << encoded;
  }
  // "Zh==" and "Zm9=" have valid characters and length but leave nonzero bits after the last byte.
  for (const char* bad :
       {"Zg=", "Z===", "Zh==", "Zm9=", "Zm9v\n", "@@@@", "=Zm9", "Zg==Zg==", "Zm 9v"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace nubo
