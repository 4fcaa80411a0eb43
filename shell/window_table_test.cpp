/*
 * Checks the compiled-in window table and the two event functions by calling them directly against
 * a fake platform. Each case builds its own platform and state, sends one hand-made event, and
 * then compares what changed: the event's refusal, the fake windows' visibility, the panel_visible
 * flag or the messages delivered to pages. The close rule is tested on its own first and then
 * through the listener, so a listener that stopped calling the rule would fail only the last test.
 */
#include "window_table.h"

#include <gtest/gtest.h>

#include "testing/fake_platform.h"

namespace {

using nlohmann::json;
using nubo::AppState;
using nubo::WindowEvent;
using nubo::testing::FakeEvents;
using nubo::testing::FakePlatform;
using Kind = WindowEvent::Kind;

// The expected values are written out instead of taken from the header's constants. A size changed
// in the build's definitions therefore fails here until 160x200 or 380x520 is changed too.
TEST(WindowTable, PetFirstTransparentOnTopThenHiddenPanel) {
  auto t = nubo::window_table();
  // An assertion, not an expectation: a shorter table must end the test before t[1] is read.
  ASSERT_EQ(t.size(), 2u);
  const auto& pet = t[0];
  EXPECT_EQ(pet.label, "pet");
  EXPECT_EQ(pet.page, "/");
  EXPECT_EQ(pet.position.x, 100);
  EXPECT_EQ(pet.position.y, 100);
  EXPECT_EQ(pet.size.width, 160);
  EXPECT_EQ(pet.size.height, 200);
  EXPECT_TRUE(pet.visible_at_start && pet.transparent && pet.always_on_top && pet.skip_taskbar);
  EXPECT_FALSE(pet.decorations || pet.shadow || pet.resizable);
  const auto& panel = t[1];
  EXPECT_EQ(panel.label, "panel");
  EXPECT_EQ(panel.page, "/panel");
  EXPECT_EQ(panel.size.width, 380);
  EXPECT_EQ(panel.size.height, 520);
  // Named for assistive technology, as their pages are.
  EXPECT_EQ(pet.title, "nubo 宠物");
  EXPECT_EQ(panel.title, "nubo 面板");
  EXPECT_FALSE(panel.visible_at_start || panel.transparent || panel.decorations);
  EXPECT_TRUE(panel.shadow && panel.always_on_top && panel.resizable && panel.skip_taskbar);
  // The pet's page starts alone; the panel's waits for the pet's first frame.
  EXPECT_FALSE(pet.page_after_first_frame);
  EXPECT_TRUE(panel.page_after_first_frame);
  EXPECT_FALSE(pet.seen_once_painted);
  EXPECT_TRUE(panel.seen_once_painted);
}

// One event sent to the close rule. panel_was_visible sets both the fake window and the state
// flag, while the two results are listed apart because the rule changes them in separate steps.
struct CloseCase {
  const char* label;
  Kind kind;
  bool panel_was_visible;
  bool expect_refused;
  bool expect_panel_visible_after;  // the window's visibility
  bool expect_state_after;          // AppState::panel_visible
};

// Names each case readably in test listings (and in ctest's names for them).
void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << '"' << c.label << "\" event " << static_cast<int>(c.kind)
      << (c.panel_was_visible ? " shown" : " hidden");
}

class CloseRule : public ::testing::TestWithParam<CloseCase> {};

// The window and the flag start equal, so an event the rule ignores must leave both at that
// starting value.
TEST_P(CloseRule, OnlyAPanelCloseRequestIsRefusedAndHides) {
  const auto& c = GetParam();
  auto p = FakePlatform::with_program_windows();
  p.windows["panel"].visible = c.panel_was_visible;
  AppState state;
  state.panel_visible = c.panel_was_visible;
  WindowEvent ev{c.kind};
  nubo::on_panel_close_request(p, state, c.label, ev);
  EXPECT_EQ(ev.close_refused, c.expect_refused);
  EXPECT_EQ(p.windows["panel"].visible, c.expect_panel_visible_after);
  EXPECT_EQ(state.panel_visible.load(), c.expect_state_after);
  EXPECT_TRUE(p.windows["pet"].visible) << "the pet is never touched by the rule";
}

// The labels "Panel", "panel " and "pane" show that the match is exact in case, length and
// trailing space. The second row shows that an already hidden panel still has its close refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloseRule,
    ::testing::Values(
        // label, event, panel visible before, refused, panel visible after, panel_visible after
        CloseCase{"panel", Kind::CloseRequested, true, true, false, false},
        CloseCase{"panel", Kind::CloseRequested, false, true, false, false},
        CloseCase{"pet", Kind::CloseRequested, true, false, true, true},
        CloseCase{"Panel", Kind::CloseRequested, true, false, true, true},
        CloseCase{"panel ", Kind::CloseRequested, true, false, true, true},
        CloseCase{"pane", Kind::CloseRequested, true, false, true, true},
        CloseCase{"panel", Kind::Moved, true, false, true, true},
        CloseCase{"panel", Kind::Focused, true, false, true, true},
        CloseCase{"panel", Kind::Destroyed, true, false, true, true}));

// The refusal and the cleared flag must not depend on the hide succeeding, so this checks just
// those two and not the window's visibility.
TEST(CloseRuleFailure, AFailedHideStillRefusesAndClearsTheFlag) {
  auto p = FakePlatform::with_program_windows();
  p.fail_window_ops = true;
  AppState state;
  state.panel_visible = true;
  WindowEvent ev{Kind::CloseRequested};
  nubo::on_panel_close_request(p, state, "panel", ev);
  EXPECT_TRUE(ev.close_refused);
  EXPECT_FALSE(state.panel_visible.load());
}

TEST(WindowEvents, EveryMoveIsToldToEveryPageAndNothingElseIs) {
  struct Case {
    const char* label;
    Kind kind;
    bool told;
  };
  for (const Case& c :
       {Case{"pet", Kind::Moved, true}, Case{"panel", Kind::Moved, true},
        Case{"pet", Kind::Resized, false}, Case{"panel", Kind::Focused, false},
        Case{"panel", Kind::CloseRequested, false}, Case{"pet", Kind::Destroyed, false}}) {
    // All cases share the same expectation lines, so the trace names the case that failed.
    SCOPED_TRACE(std::string(c.label) + " event " + std::to_string(static_cast<int>(c.kind)));
    auto p = FakePlatform::with_program_windows();
    FakeEvents pages;
    AppState state;
    // Each kind carries a position, so silence for the other kinds comes from the kind and not
    // from missing coordinates. The -7 checks that a negative coordinate keeps its sign.
    WindowEvent ev{c.kind, {-7, 1080}};
    nubo::on_window_event(p, pages, state, c.label, ev);
    if (c.told) {
      // Comparing the whole array also catches a second delivery. The null target is the
      // listener's nullopt, which addresses every page.
      EXPECT_EQ(pages.delivered,
                json::array({{{"target", nullptr},
                              {"event", "nubo://window-moved"},
                              {"payload", {{"label", c.label}, {"x", -7}, {"y", 1080}}}}}));
    } else {
      EXPECT_TRUE(pages.delivered.empty());
    }
  }
}

TEST(WindowEvents, TheListenerKeepsThePanelsCloseRule) {
  auto p = FakePlatform::with_program_windows();
  p.windows["panel"].visible = true;
  FakeEvents pages;
  AppState state;
  state.panel_visible = true;
  WindowEvent ev{Kind::CloseRequested};
  nubo::on_window_event(p, pages, state, "panel", ev);
  EXPECT_TRUE(ev.close_refused);
  EXPECT_FALSE(p.windows["panel"].visible);
  EXPECT_FALSE(state.panel_visible.load());
}

}  // namespace
