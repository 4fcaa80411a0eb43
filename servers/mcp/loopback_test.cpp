/*
 * Pins down which Host and Origin header values the HTTP guard lets through, using tables of
 * accepted and refused strings. Loopback names pass on any port, and one configured public origin
 * may be accepted beside them. The refused entries are mostly near misses, so a check by prefix or
 * substring would fail here. The random hex helper is tested at the end.
 */
#include <gtest/gtest.h>

#include "mcp/mcp_server.h"

namespace nubo::mcp {
namespace {

TEST(Loopback, Hosts) {
  for (const char* ok :
       {"127.0.0.1", "127.0.0.1:18790", "localhost", "LOCALHOST:80", "[::1]", "[::1]:18789"})
    EXPECT_TRUE(is_loopback_host(ok)) << ok;
  for (const char* bad :
       {"", "evil.example", "evil.example:18790", "127.0.0.1.evil.example", "localhost.evil",
        "127.0.0.1:80:80", "127.0.0.1:x", "[::1]x", "[::2]", "0.0.0.0", "127.0.0.2"})
    EXPECT_FALSE(is_loopback_host(bad)) << bad;
}

TEST(Loopback, Origins) {
  for (const char* ok :
       {"http://127.0.0.1:18790", "http://localhost", "https://[::1]:8443", "HTTP://LOCALHOST:1"})
    EXPECT_TRUE(is_loopback_origin(ok)) << ok;
  for (const char* bad :
       {"null", "", "file://", "http://evil.example", "http://127.0.0.1.evil.example",
        "http://127.0.0.1@evil.example", "http://localhost/path", "ws://localhost"})
    EXPECT_FALSE(is_loopback_origin(bad)) << bad;
}

TEST(Loopback, AProxysPublicOriginIsAcceptedOnlyWhenNamedAndOnlyExactly) {
  // The capital P is deliberate: case must be folded in the configured origin as well as in the
  // headers.
  const std::string pub = "https://Pets.example:8443";
  struct Case {
    const char* host;
    const char* origin;
    bool host_ok, origin_ok;
  };
  const Case cases[] = {
      {"pets.example:8443", "https://pets.example:8443", true, true},
      {"PETS.example:8443", "HTTPS://pets.EXAMPLE:8443", true, true},
      {"127.0.0.1:18790", "http://127.0.0.1:18790", true, true},
      {"pets.example", "https://pets.example", false, false},  // another port
      {"pets.example:8443.evil", "http://pets.example:8443", false, false},
      {"evil.example", "https://pets.example:8443/path", false, false},
      {"", "https://user@pets.example:8443", false, false},
  };
  for (const auto& c : cases) {
    // Host and origin are judged separately, so one row can hold two unrelated failures, such as a
    // wrong port suffix beside a wrong scheme.
    EXPECT_EQ(is_allowed_host(c.host, pub), c.host_ok) << c.host;
    EXPECT_EQ(is_allowed_origin(c.origin, pub), c.origin_ok) << c.origin;
    // Without a public origin only loopback passes.
    EXPECT_EQ(is_allowed_host(c.host, ""), is_loopback_host(c.host)) << c.host;
    EXPECT_EQ(is_allowed_origin(c.origin, ""), is_loopback_origin(c.origin)) << c.origin;
  }
  EXPECT_EQ(plain_origin("https://Pets.example:8443"), "https://pets.example:8443");
  // An empty answer means the text is not a bare http or https origin.
  for (const char* bad : {"pets.example", "ftp://pets.example", "https://", "https://a/b",
                          "https://a?b", "https://u@a"})
    EXPECT_EQ(plain_origin(bad), "") << bad;
}

TEST(RandomHex, LengthAndVariety) {
  const std::string a = random_hex(32), b = random_hex(32);
  // The argument counts bytes, and each byte gives two digits: 32 become 64.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace nubo::mcp
