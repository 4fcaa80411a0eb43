/*
 * Pins down the pet rules at their edges: the mood shown for an hour, the effect of a poke, and
 * the counting and trimming of message text.
 */
#include "pet/pet_tools.h"

#include <gtest/gtest.h>

namespace nubo::pet {
namespace {

TEST(PetRules, TheMoodFollowsTheDayUnlessAPokeLasts) {
  // The hours sit on both sides of the changes: 5 and 6, 17 and 18, 20 and 21.
  const struct {
    const char* stored;
    int hour;
    const char* shown;
  } cases[] = {
      {"neutral", 23, "sleepy"},  {"neutral", 5, "sleepy"}, {"neutral", 6, "neutral"},
      {"neutral", 17, "neutral"}, {"neutral", 18, "happy"}, {"neutral", 20, "happy"},
      {"neutral", 21, "neutral"}, {"happy", 2, "happy"},    {"excited", 12, "excited"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mood_of_the_hour(c.stored, c.hour), c.shown) << c.stored << " at " << c.hour;
}

TEST(PetRules, PokesAlternateBetweenTwoMoods) {
  EXPECT_EQ(poke_effect("neutral").mood, "happy");
  EXPECT_EQ(poke_effect("neutral").line, "嘿嘿，好痒～");
  EXPECT_EQ(poke_effect("happy").mood, "excited");
  EXPECT_EQ(poke_effect("happy").line, "哇！再戳一下试试！");
  EXPECT_EQ(poke_effect("excited").mood, "happy");
}

TEST(PetRules, MessagesAreMeasuredInCharactersAndTrimmed) {
  // Two characters of three bytes and one of one byte: 7 bytes, but 3 characters.
  EXPECT_EQ(utf8_chars("字字a"), 3u);
  EXPECT_EQ(utf8_chars(""), 0u);
  EXPECT_EQ(trim(" \t\r\n\f\v你好 \n"), "你好");
  EXPECT_EQ(trim(" \n "), "");
}

}  // namespace
}  // namespace nubo::pet
