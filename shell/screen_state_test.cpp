#include "screen_state.h"

#include <gtest/gtest.h>

#include "testing/fake_platform.h"

namespace nubo {
namespace {

TEST(ScreenState, ThePetHearsOnlyWhenTheScreenTurnsUnseenOrSeen) {
  struct Step {
    ScreenCover cover;
    bool on;
    int told;  // -1: nothing delivered; otherwise the "unseen" value delivered
  };
  const Step steps[] = {
      {ScreenCover::Blank, false, -1},                                  // nothing was covered
      {ScreenCover::Blank, true, 1},   {ScreenCover::Blank, true, -1},  // repeated signal
      {ScreenCover::Lock, true, -1},    // blanked and then locked: still unseen
      {ScreenCover::Blank, false, -1},  // unblanked to the lock screen: still unseen
      {ScreenCover::Lock, false, 0},   {ScreenCover::Lock, true, 1},
      {ScreenCover::Lock, false, 0},
  };
  testing::FakeEvents pages;
  ScreenState state;
  int i = 0;
  for (const Step& s : steps) {
    const size_t before = pages.delivered.size();
    on_screen_cover(pages, state, s.cover, s.on);
    if (s.told < 0) {
      EXPECT_EQ(pages.delivered.size(), before) << "step " << i;
    } else {
      ASSERT_EQ(pages.delivered.size(), before + 1) << "step " << i;
      EXPECT_EQ(pages.delivered.back(), (nlohmann::json{{"target", "pet"},
                                                        {"event", "screen-unseen"},
                                                        {"payload", {{"unseen", s.told == 1}}}}))
          << "step " << i;
    }
    i++;
  }
}

}  // namespace
}  // namespace nubo
