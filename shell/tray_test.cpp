/*
 * Runs the tray code against FakePlatform, which logs window requests in calls and keeps the
 * TraySpec it was given. The tests fire the stored handlers or call the functions directly, then
 * compare the log and the window records. Clearing calls after the set-up leaves only what the
 * step under test caused.
 */
#include "tray.h"

#include <gtest/gtest.h>

#include "app_state.h"
#include "testing/fake_platform.h"

namespace nubo {
namespace {

using testing::FakePlatform;
using Log = std::vector<std::string>;
using Kind = TrayEvent::Kind;
using Button = TrayEvent::Button;

// The keyboard's way to the panel sits between the two items the pet has always had.
TEST(SetupTray, BuildsTheMenuShowOpenPanelQuit) {
  FakePlatform platform = FakePlatform::with_program_windows();
  // An empty callback will do, since setup_tray only stores it.
  EXPECT_EQ(setup_tray(platform, nullptr), std::nullopt);
  EXPECT_EQ(platform.calls, Log{"create_tray"});
  ASSERT_TRUE(platform.tray);
  const auto& items = platform.tray->items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "show");
  EXPECT_EQ(items[0].label, "显示宠物");
  EXPECT_TRUE(items[0].enabled);
  EXPECT_EQ(items[1].id, "panel");
  EXPECT_EQ(items[1].label, "打开面板");
  EXPECT_TRUE(items[1].enabled);
  EXPECT_EQ(items[2].id, "quit");
  EXPECT_EQ(items[2].label, "退出");
  EXPECT_TRUE(items[2].enabled);
  EXPECT_TRUE(platform.tray->on_menu);
  EXPECT_TRUE(platform.tray->on_click);
}

TEST(SetupTray, PassesTheFacilityErrorOn) {
  FakePlatform platform = FakePlatform::with_program_windows();
  // With this set, create_tray answers the text and stores no tray.
  platform.tray_error = "no status notifier";
  EXPECT_EQ(setup_tray(platform, nullptr), "no status notifier");
}

TEST(TrayMenu, QuitExitsWithZeroShowShowsThePetPanelOpensThePanelOthersDoNothing) {
  FakePlatform platform = FakePlatform::with_program_windows();
  int opened = 0;
  ASSERT_EQ(setup_tray(platform, [&] { ++opened; }), std::nullopt);
  // The pet starts out visible, so it is hidden first; otherwise "show" would prove nothing.
  platform.windows["pet"].visible = false;
  platform.calls.clear();

  // Ids must match exactly, so a different case or a trailing space does nothing.
  for (const char* other : {"Show", "quit ", "", "main", "Panel", "panel "})
    platform.tray->on_menu(other);
  EXPECT_TRUE(platform.calls.empty());
  EXPECT_FALSE(platform.exit_code);
  EXPECT_EQ(opened, 0);

  platform.tray->on_menu("show");
  EXPECT_EQ(platform.calls, Log{"show pet"});
  EXPECT_TRUE(platform.windows["pet"].visible);

  platform.tray->on_menu("panel");
  EXPECT_EQ(opened, 1);

  platform.tray->on_menu("quit");
  // exit_code is an optional, so 0 here differs from no exit having been requested.
  EXPECT_EQ(platform.exit_code, 0);
}

TEST(TrayClick, OnlyALeftClickShowsThePet) {
  struct Case {
    TrayEvent event;
    bool shows;
  };
  // handle_tray_click does not read the third field, so a left click shows the pet with either
  // value.
  const Case cases[] = {
      {{Kind::Click, Button::Left, true}, true},
      {{Kind::Click, Button::Left, false}, true},
      {{Kind::Click, Button::Right, true}, false},
      {{Kind::Click, Button::Right, false}, false},
      {{Kind::Click, Button::Middle, false}, false},  // what AppIndicator reports as
                                                      // secondary-activate
      {{Kind::DoubleClick, Button::Left, false}, false},
      {{Kind::Enter, Button::None, false}, false},
      {{Kind::Move, Button::None, false}, false},
      {{Kind::Leave, Button::None, false}, false},
      {{Kind::Other, Button::None, false}, false},  // a scroll on the indicator
  };
  for (const Case& c : cases) {
    // A new platform for each case keeps a window shown by one from hiding a failure in the next.
    FakePlatform platform = FakePlatform::with_program_windows();
    ASSERT_EQ(setup_tray(platform, nullptr), std::nullopt);
    platform.hide("pet");
    // hide() logs itself as well, so the log is cleared after it.
    platform.calls.clear();
    platform.tray->on_click(c.event);
    EXPECT_EQ(platform.calls, c.shows ? Log{"show pet"} : Log{});
    EXPECT_EQ(platform.windows["pet"].visible, c.shows);
  }
}

TEST(ShowPetWindow, LeavesPlaceSizePanelAndStateAloneAndIgnoresAClosedPet) {
  FakePlatform platform = FakePlatform::with_program_windows();
  // Place and size differ from the starting 100,100 and 160x200, so a reset to those would be
  // noticed.
  platform.windows["pet"] = {false, false, {30, 40}, {320, 400}};
  platform.windows["panel"].visible = true;
  const auto panel_before = platform.windows["panel"];
  AppState state;
  state.panel_visible = true;
  show_pet_window(platform);
  EXPECT_EQ(platform.calls, Log{"show pet"});
  EXPECT_TRUE(platform.windows["pet"].visible);
  EXPECT_FALSE(platform.windows["pet"].focused);
  EXPECT_EQ(platform.windows["pet"].position.x, 30);
  EXPECT_EQ(platform.windows["pet"].position.y, 40);
  EXPECT_EQ(platform.windows["pet"].size.width, 320);
  EXPECT_EQ(platform.windows["panel"].visible, panel_before.visible);
  EXPECT_TRUE(state.panel_visible.load());

  // The fake logs a show request before it looks the window up, so an empty log proves that show()
  // was not even called for the missing pet.
  platform.windows.erase("pet");
  platform.calls.clear();
  show_pet_window(platform);
  handle_tray_click(platform, {Kind::Click, Button::Left, true});
  EXPECT_TRUE(platform.calls.empty());
  // Quitting needs neither a pet window nor a panel callback.
  handle_tray_menu(platform, nullptr, "quit");
  EXPECT_EQ(platform.exit_code, 0);
}

}  // namespace
}  // namespace nubo
