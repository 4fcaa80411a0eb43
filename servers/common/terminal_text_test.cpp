#include "common/terminal_text.h"

#include <gtest/gtest.h>

namespace {

TEST(TerminalText, ControlCharactersAreShownEscapedAndTextIsKept) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Mochi", "Mochi"},
      {"小水母 🪼", "小水母 🪼"},
      {"\x1b]52;c;cHduZWQ=\x07", "\\x1b]52;c;cHduZWQ=\\x07"},  // clipboard write
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},                    // clear screen
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"back\\slash", "back\\\\slash"},  // so an escape shown is never ambiguous
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u009b31m"},  // CSI as a UTF-8 C1 character
      {"stray \x9b"
       "31m",
       "stray \\x9b31m"},                  // CSI as a lone byte
      {"cut \xe5\xb0", "cut \\xe5\\xb0"},  // a sequence cut short
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(nubo::terminal_text(c.in), c.out) << c.in;
}

}  // namespace
