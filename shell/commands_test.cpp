/*
 * Checks where the panel is placed, how the page commands answer and which window requests they
 * make, against a fake platform that records requests as text lines. The fixture works in two
 * stages: `call` dispatches a command and drains the spawned tasks, which settles the answer and
 * `panel_visible`; `window_work` then runs the queued main-thread jobs and returns their log.
 * Keeping the stages apart lets a test look at the state after the answer but before a window has
 * changed. The threaded test uses a platform that runs tasks at once, and the tray tests call
 * `open_panel` directly with queries answered from the fake's windows.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "bridge/operations.h"
#include "probes.h"
#include "testing/fake_platform.h"
#include "window_table.h"

namespace nubo {
namespace {

using nlohmann::json;
using testing::FakePlatform;
using Log = std::vector<std::string>;

// The first two rows show the arithmetic. At scale 2 the panel is 380x520 logical, so 760x1040
// physical, and the gap of 8 becomes 16. With the pet at x 1000 and 320 wide, x is 1000 + 160 -
// 380 = 780. For pet y 1500, y is 1500 - 1040 - 16 = 444; for pet y 800 the same sum gives -256,
// so the panel goes below, at 800 + 400 + 16 = 1216.
TEST(PlacePanel, GeometryTable) {
  struct Case {
    const char* what;
    std::int32_t pet_x, pet_y;
    std::uint32_t pet_w, pet_h;
    double scale;
    int x, y, w, h;
  };
  // The later rows pin rounding and overflow. At scale 1.999 the size 759.62 x 1039.48 becomes 759
  // x 1039 and the gap 15.992 becomes 15, so y is 2000 - 1039 - 15 = 946. A width of 4294967294 is
  // read as -2, whose half is -1, so x is 100 - 1 - 190 = -91. At scale 6e6 both panel sides
  // exceed 2147483647 and stop there, while the gap of 48000000 still fits.
  const Case cases[] = {
      {"worked example, below", 1000, 800, 320, 400, 2, 780, 1216, 760, 1040},
      {"worked example, above", 1000, 1500, 320, 400, 2, 780, 444, 760, 1040},
      {"scale 1", 500, 600, 160, 200, 1, 390, 72, 380, 520},
      {"scale 1.5", 1000, 1000, 240, 300, 1.5, 835, 208, 570, 780},
      {"scale 1.25, W 475 halves to 237", 1000, 1000, 200, 250, 1.25, 863, 340, 475, 650},
      {"odd petW 161 halves to 80; above exactly 0 stays above", 0, 528, 161, 200, 1, -110, 0, 380,
       520},
      {"above -1 goes below", 0, 527, 160, 200, 1, -110, 735, 380, 520},
      {"left edge gives a negative x, unchanged", -50, 900, 160, 200, 1, -160, 372, 380, 520},
      {"scale truncates toward zero", 0, 2000, 100, 100, 1.999, -329, 946, 759, 1039},
      {"petW above the signed range counts as negative", 100, 1000, 4294967294u, 0, 1, -91, 472,
       380, 520},
      {"sizes clamp to the 32-bit range", 0, 0, 0, 0, 6e6, -1073741823, 48000000, 2147483647,
       2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No work area is passed, so the result is not fitted to a monitor and a negative x such as
    // -110 is expected as it stands.
    PanelPlacement p = place_panel(c.pet_x, c.pet_y, c.pet_w, c.pet_h, c.scale);
    EXPECT_EQ(p.position.x, c.x);
    EXPECT_EQ(p.position.y, c.y);
    EXPECT_EQ(p.size.width, c.w);
    EXPECT_EQ(p.size.height, c.h);
  }
}

// Covers the fallbacks that apply once the monitor's work area is known. A panel that sticks out
// only sideways keeps its x, as in the row with x = -160; a panel that fits neither above nor
// below moves beside the pet.
TEST(PlacePanel, WithinTheWorkArea) {
  struct Case {
    const char* what;
    std::int32_t pet_x, pet_y;
    std::uint32_t pet_w, pet_h;
    double scale;
    Rect work_area;
    int x, y;
  };
  const Rect full{{0, 0}, {1440, 900}};
  const Rect small{{0, 0}, {1366, 768}};
  const Rect right_monitor{{1440, 0}, {1280, 1024}};
  // Under the top bar, above would be y = 560 - 528 = 32, which is past 0 but less than the area's
  // top of 40, so the panel goes to 560 + 208 = 768. On the small screen, above gives 488 - 528 =
  // -40 and below would end at 696 + 520 = 1216, past 768. Beside the pet, x is 603 + 160 + 8 =
  // 771, and y, centred on the pet at 588 - 260 = 328, is pulled up to 768 - 520 = 248 so that the
  // bottom edge stays inside.
  const Case cases[] = {
      {"inside: the usual place above stands", 640, 620, 160, 200, 1, full, 530, 92},
      {"inside: below stands", 640, 100, 160, 200, 1, full, 530, 308},
      {"a left edge that sticks out keeps its x", -50, 620, 160, 200, 1, full, -160, 92},
      {"above 0 but under a top bar: below instead", 640, 560, 160, 200, 1,
       Rect{{0, 40}, {1440, 1400}}, 530, 768},
      {"small screen, default spot: beside, on the right", 603, 488, 160, 200, 1, small, 771, 248},
      {"small screen, pet at the right edge: beside, on the left", 1200, 300, 160, 200, 1, small,
       812, 140},
      {"at 2x a 2560x1440 screen is small too", 1200, 1016, 320, 400, 2, Rect{{0, 0}, {2560, 1440}},
       1536, 400},
      {"a monitor lower than the desktop's top: its own top counts", 2000, 650, 160, 200, 1,
       Rect{{1440, 200}, {1280, 1024}}, 2168, 490},
      {"second monitor, pet near its top: below", 2000, 200, 160, 200, 1, right_monitor, 1890, 408},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PanelPlacement p = place_panel(c.pet_x, c.pet_y, c.pet_w, c.pet_h, c.scale, c.work_area);
    EXPECT_EQ(p.position.x, c.x);
    EXPECT_EQ(p.position.y, c.y);
    // Never over the pet.
    const bool apart = p.position.x + p.size.width <= c.pet_x ||
                       p.position.x >= c.pet_x + static_cast<int>(c.pet_w) ||
                       p.position.y + p.size.height <= c.pet_y ||
                       p.position.y >= c.pet_y + static_cast<int>(c.pet_h);
    // Being clear of the pet on one side is enough, and edges that just touch count as apart.
    EXPECT_TRUE(apart);
  }
}

class Commands : public ::testing::Test {
 protected:
  FakePlatform platform = FakePlatform::with_program_windows();
  AppState state;
  // Declared after `platform` and `state` because it holds references to both: members are built
  // in order and destroyed in reverse, so the dispatcher goes first.
  std::unique_ptr<CommandDispatcher> dispatcher = make_command_dispatcher(platform, state);
  // How many window jobs the last call had queued when it answered.
  std::size_t jobs_before_answer = 0;

  // Calls a command and runs any spawned task; returns the answer it settled with.
  std::optional<CallResult> call(std::string_view name, json args = json::object()) {
    std::optional<CallResult> got;
    int replies = 0;
    // Holds the queue length before the call until the answer arrives, when the callback turns it
    // into the number of jobs added in between. Jobs left over from earlier calls therefore do not
    // count.
    jobs_before_answer = platform.main_jobs.size();
    bool taken = dispatcher->dispatch(name, args, [&](CallResult r) {
      ++replies;
      jobs_before_answer = platform.main_jobs.size() - jobs_before_answer;
      got = std::move(r);
    });
    EXPECT_TRUE(taken) << name;
    // Must run before this function returns: the callback refers to the locals above, and a
    // command that answers from a spawned task has not settled until then. Window jobs stay queued
    // for `window_work`.
    run_tasks();
    EXPECT_EQ(replies, 1) << name;
    return got;
  }
  // The default position with this size and scale puts the panel above the pet at 780,444; a pet y
  // of 800 puts it below at 1216. The assertion also requires a successful answer, so tests that
  // only call this helper still check that.
  void toggle(int pet_x = 1000, int pet_y = 1500) {
    auto r = call("toggle_pet_panel",
                  {{"petX", pet_x}, {"petY", pet_y}, {"petW", 320}, {"petH", 400}, {"scale", 2}});
    ASSERT_TRUE(r && r->ok) << (r ? r->error : "no answer");
    EXPECT_TRUE(r->value.is_null());
  }
  // Runs the spawned tasks as one worker of the async runtime would, leaving their window work
  // queued.
  void run_tasks() {
    while (!platform.tasks.empty()) {
      // The task is moved out and removed before it runs, so a task that spawns another can add to
      // the queue, and the loop then picks that one up too.
      auto task = std::move(platform.tasks.front());
      platform.tasks.pop_front();
      task();
    }
  }
  // Runs the queued window work and returns the requests it made.
  Log window_work() {
    // Clears earlier requests so that the returned log holds only what this batch of jobs did.
    platform.calls.clear();
    platform.run_main_jobs();
    return platform.calls;
  }
};

// Names that differ by case, a trailing space or newline, a suffix or a missing part must be
// declined: `dispatch` returns false, never calls the reply and queues nothing.
TEST_F(Commands, MatchesOnlyItsNamesExactly) {
  for (const char* name : {"Toggle_pet_panel", "toggle_pet_panel ", "quit", "", "close_pet_panel\n",
                           "tray_show", "detect_nubo_server2"}) {
    bool taken = dispatcher->dispatch(name, json::object(), [](CallResult) { FAIL(); });
    EXPECT_FALSE(taken) << name;
  }
  EXPECT_EQ(platform.tasks.size(), 0u);
  EXPECT_EQ(platform.main_jobs.size(), 0u);
}

// The bridge's table grants the commands; every name it grants must reach a command here.
TEST_F(Commands, EveryCommandTheBridgeGrantsIsOneOfThem) {
  for (const CommandRow& row : command_rows()) {
    // Empty arguments are enough here, since a command with missing arguments still counts as
    // taken; only the name match is under test.
    EXPECT_TRUE(dispatcher->dispatch(row.name, json::object(), [](CallResult) {})) << row.name;
  }
}

TEST_F(Commands, ToggleAnswersFirstThenPlacesShowsAndFocusesThePanel) {
  // After this the flag is already true although the panel is still hidden: the task flips the
  // flag and queues the window work, which runs later. Size and position come before the show, so
  // the panel does not appear at its old place first.
  toggle();
  EXPECT_TRUE(state.panel_visible.load());
  EXPECT_FALSE(platform.windows["panel"].visible) << "the answer does not wait for window work";
  EXPECT_EQ(window_work(), (Log{"set_size panel 760x1040 physical",
                                "set_outer_position panel 780,444", "show panel", "focus panel"}));
  EXPECT_TRUE(platform.windows["panel"].visible);
}

TEST_F(Commands, ToggleKeepsThePanelInTheWorkAreaOfThePetsMonitor) {
  // A 1366 x 768 screen: neither above nor below the pet at its default spot fits.
  platform.work_area = Rect{{0, 0}, {1366, 768}};
  json args = {{"petX", 603}, {"petY", 488}, {"petW", 160}, {"petH", 200}, {"scale", 1}};
  call("toggle_pet_panel", args);
  EXPECT_EQ(window_work(), (Log{"set_size panel 380x520 physical",
                                "set_outer_position panel 771,248", "show panel", "focus panel"}));
  ASSERT_TRUE(platform.work_area_asked_at);
  // The monitor is looked up at the pet's centre: 603 + 160 / 2 = 683 and 488 + 200 / 2 = 588.
  EXPECT_EQ(platform.work_area_asked_at->x, 683);
  EXPECT_EQ(platform.work_area_asked_at->y, 588);
}

// Answers reach the page through the main thread as well: a command that queued its window work
// before answering would make the page wait for that work.
TEST_F(Commands, AnswersAreGivenBeforeTheWindowWorkIsQueued) {
  toggle();
  EXPECT_EQ(jobs_before_answer, 0u);
  // The window work is deliberately left queued through this test, so the totals grow 1, 2, 3
  // while the count before each answer stays 0.
  EXPECT_EQ(platform.main_jobs.size(), 1u);
  call("close_pet_panel");
  EXPECT_EQ(jobs_before_answer, 0u);
  EXPECT_EQ(platform.main_jobs.size(), 2u);
  call("move_pet_window", {{"x", 1}, {"y", 2}});
  EXPECT_EQ(jobs_before_answer, 0u);
  EXPECT_EQ(platform.main_jobs.size(), 3u);
}

TEST_F(Commands, ToggleRunsOnTheAsyncRuntime) {
  bool answered = false;
  // Dispatches directly because `call` would drain the spawned task and hide the moment before the
  // answer.
  dispatcher->dispatch("toggle_pet_panel",
                       {{"petX", 0}, {"petY", 0}, {"petW", 1}, {"petH", 1}, {"scale", 1}},
                       [&](CallResult) { answered = true; });
  EXPECT_FALSE(answered);
  EXPECT_EQ(platform.tasks.size(), 1u);
  run_tasks();
  EXPECT_TRUE(answered);
}

// panel_visible as the commands and the panel's close request move it.
TEST_F(Commands, PanelVisibleStateTable) {
  toggle();  // false -> true: show
  EXPECT_TRUE(state.panel_visible.load());
  window_work();

  toggle();  // true -> false: hide
  EXPECT_FALSE(state.panel_visible.load());
  EXPECT_EQ(window_work(), (Log{"hide panel"}));

  toggle(1000, 800);  // a third click shows it again, at the pet's current place
  EXPECT_TRUE(state.panel_visible.load());
  EXPECT_EQ(window_work(), (Log{"set_size panel 760x1040 physical",
                                "set_outer_position panel 780,1216", "show panel", "focus panel"}));

  call("close_pet_panel");  // true -> false: hide
  EXPECT_FALSE(state.panel_visible.load());
  EXPECT_EQ(window_work(), (Log{"hide panel"}));

  auto again = call("close_pet_panel");  // false: nothing
  ASSERT_TRUE(again && again->ok);
  EXPECT_TRUE(again->value.is_null());
  EXPECT_FALSE(state.panel_visible.load());
  EXPECT_EQ(platform.main_jobs.size(), 0u);

  // The panel's close request: refused, the flag cleared, the panel hidden. One click on the pet
  // then shows the panel again.
  toggle();
  window_work();
  WindowEvent close{WindowEvent::Kind::CloseRequested};
  on_panel_close_request(platform, state, "panel", close);
  platform.run_main_jobs();
  EXPECT_FALSE(platform.windows["panel"].visible);
  EXPECT_FALSE(state.panel_visible.load());
  toggle();
  EXPECT_TRUE(state.panel_visible.load());
  window_work();
  EXPECT_TRUE(platform.windows["panel"].visible);
}

TEST_F(Commands, CloseWhileFlagIsFalseLeavesAVisiblePanelAlone) {
  // Makes the panel visible without touching the flag. Closing goes by `panel_visible`, not by the
  // window itself, so no hide is queued; `window_work` drops the record of this direct show.
  platform.show("panel");
  call("close_pet_panel");
  EXPECT_TRUE(window_work().empty());
  EXPECT_TRUE(platform.windows["panel"].visible);
}

TEST_F(Commands, ArgumentErrorsChangeNothing) {
  struct Case {
    const char* name;
    json args;
    const char* error;
  };
  // The second row has two bad arguments, and the error names `petX`, the first one. The port
  // 65536 is one above the largest 16-bit value.
  const Case cases[] = {
      {"toggle_pet_panel",
       {{"petX", 0}, {"petY", 0}, {"petW", 320}, {"petH", 400}},
       "invalid args `scale` for command `toggle_pet_panel`: missing required key scale"},
      {"toggle_pet_panel",
       {{"petX", 1.5}, {"petY", "x"}, {"petW", 320}, {"petH", 400}, {"scale", 2}},
       "invalid args `petX` for command `toggle_pet_panel`: expected a signed 32-bit integer, got "
       "1.5"},
      {"toggle_pet_panel",
       {{"petX", 0}, {"petY", 0}, {"petW", -320}, {"petH", 400}, {"scale", 2}},
       "invalid args `petW` for command `toggle_pet_panel`: expected an unsigned 32-bit integer, "
       "got -320"},
      {"move_pet_window",
       {{"x", 10.5}, {"y", 0}},
       "invalid args `x` for command `move_pet_window`: expected a signed 32-bit integer, got "
       "10.5"},
      {"move_pet_window",
       {{"x", 1}},
       "invalid args `y` for command `move_pet_window`: missing required key y"},
      {"check_local_server",
       {{"port", 65536}},
       "invalid args `port` for command `check_local_server`: expected an unsigned 16-bit integer, "
       "got 65536"},
  };
  // Both starting values are tried so that a toggle which flipped the flag before decoding its
  // arguments would be caught in either direction.
  for (bool visible : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args.dump());
      state.panel_visible.store(visible);
      auto r = call(c.name, c.args);
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->ok);
      EXPECT_EQ(r->error, c.error);
      EXPECT_EQ(state.panel_visible.load(), visible);
      EXPECT_EQ(platform.main_jobs.size(), 0u);
      EXPECT_FALSE(platform.exit_code);
    }
  }
}

// The command takes only a position, yet it sets the size again first, in logical units, while the
// position may be negative for a desktop that extends left of or above the origin.
TEST_F(Commands, MovePetWindowKeepsThePetAtItsLogicalSize) {
  auto r = call("move_pet_window", {{"x", -40}, {"y", -7}});
  ASSERT_TRUE(r && r->ok);
  EXPECT_TRUE(r->value.is_null());
  EXPECT_EQ(window_work(), (Log{"set_size pet 160x200 logical", "set_outer_position pet -40,-7"}));
}

TEST_F(Commands, WindowJobsRunInTheOrderTheyWereQueued) {
  call("move_pet_window", {{"x", 1}, {"y", 2}});
  toggle();
  // Closing here queues a hide although the show has not run yet, because the flag already says
  // the panel is open. Keeping the queue in order is what leaves the panel hidden at the end.
  call("close_pet_panel");
  call("move_pet_window", {{"x", 3}, {"y", 4}});
  EXPECT_EQ(window_work(),
            (Log{"set_size pet 160x200 logical", "set_outer_position pet 1,2",
                 "set_size panel 760x1040 physical", "set_outer_position panel 780,444",
                 "show panel", "focus panel", "hide panel", "set_size pet 160x200 logical",
                 "set_outer_position pet 3,4"}));
}

// The window is looked up when the job runs, so a missing one yields no requests at all. The flag
// belongs to the decision made earlier and still flips on each toggle.
TEST_F(Commands, JobsFindingNoWindowDoNothingAndKeepTheState) {
  platform.windows.clear();
  toggle();
  call("move_pet_window", {{"x", 1}, {"y", 2}});
  EXPECT_TRUE(window_work().empty());
  EXPECT_TRUE(state.panel_visible.load());
  toggle();
  EXPECT_FALSE(state.panel_visible.load());
  EXPECT_TRUE(window_work().empty());
}

// With the main loop gone, queueing fails, but the flag keeps its new value and the page still
// gets a successful answer.
TEST_F(Commands, AFailedQueueIsIgnored) {
  platform.loop_gone = true;
  toggle();
  EXPECT_TRUE(state.panel_visible.load());
  auto r = call("move_pet_window", {{"x", 1}, {"y", 2}});
  EXPECT_TRUE(r && r->ok);
}

// Overlapping toggles flip the flag one at a time: every decision to show is followed by one to
// hide, so shows and hides alternate and the flag ends as the last decision left it.
// Runs spawned tasks at once on the caller's thread and queues window work under a lock, so that
// several threads can stand for the workers of the async runtime.
class ThreadedPlatform : public FakePlatform {
 public:
  // Running the task inline makes the flag decision happen on the calling test thread, which is
  // what lets several toggles overlap.
  void spawn(std::function<void()> task) override { task(); }
  // The lock guards just the queueing; the jobs themselves run later on the test's own thread.
  bool dispatch_main(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    return FakePlatform::dispatch_main(std::move(job));
  }

 private:
  std::mutex mutex_;
};

TEST(OverlappingToggles, NeverBothShow) {
  ThreadedPlatform platform;
  // The panel must exist, since a job that finds no window makes no request and the counts below
  // would stay at zero.
  platform.windows["panel"] = {};
  AppState state;
  auto dispatcher = make_command_dispatcher(platform, state);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        dispatcher->dispatch("toggle_pet_panel",
                             {{"petX", 0}, {"petY", 0}, {"petW", 1}, {"petH", 1}, {"scale", 1}},
                             [](CallResult) {});
      }
    });
  }
  // All threads are joined before the jobs run, so the queue and the log are read by one thread.
  for (auto& t : threads) t.join();
  platform.run_main_jobs();
  const Log& work = platform.calls;
  int shows = 0, hides = 0;
  for (const auto& line : work) {
    shows += line == "show panel";
    hides += line == "hide panel";
  }
  // 4 threads of 500 toggles make 2000 decisions, so 1000 shows and 1000 hides. Two threads that
  // both read false would each queue a show and upset the balance. As 2000 is even, the flag must
  // end where it began, at false.
  EXPECT_EQ(shows + hides, kThreads * kEach);
  EXPECT_EQ(shows, hides);
  EXPECT_FALSE(state.panel_visible.load());
}

TEST_F(Commands, QuitAppRequestsExitWithZero) {
  auto r = call("quit_app");
  EXPECT_EQ(platform.exit_code, 0);
  ASSERT_TRUE(r && r->ok);
  EXPECT_TRUE(r->value.is_null());
}

TEST_F(Commands, DetectNuboServerAnswersTheProbeAndTouchesNoWindow) {
  auto r = call("detect_nubo_server", {{"ignored", 1}});
  ASSERT_TRUE(r && r->ok);
  ASSERT_TRUE(r->value.is_boolean());
  // The result depends on the machine running the test, so the answer is compared with a fresh
  // probe rather than a fixed value. The unknown argument in the call is ignored.
  EXPECT_EQ(r->value.get<bool>(), detect_nubo_server());
  EXPECT_EQ(platform.tasks.size(), 0u);
  EXPECT_EQ(platform.main_jobs.size(), 0u);
}

TEST(Win32SetRect, SetsSizeThenPositionEvenWhenTheSizeFails) {
  FakePlatform platform;  // no windows: both requests fail
  // The fake records a request even when the window does not exist, so the log shows that the
  // position was still requested after the size had failed.
  set_window_rect(platform, "gone", {5, 6}, {7, 8}, Unit::Physical);
  EXPECT_EQ(platform.calls, (Log{"set_size gone 7x8 physical", "set_outer_position gone 5,6"}));
}

}  // namespace
}  // namespace nubo

namespace nubo {
namespace {

// The window queries open_panel reads, answered from the fake's windows at one scale.
class FakeQueries final : public WindowQueries {
 public:
  // Reads the platform's windows at the time of each query, so a test can move or remove a window
  // after building this object. It keeps a reference, and the platform must outlive it.
  FakeQueries(testing::FakePlatform& p, double scale) : p_(p), scale_(scale) {}
  std::optional<Point> outer_position(std::string_view l) override {
    if (auto* w = p_.window(l)) return w->position;
    return std::nullopt;
  }
  std::optional<Size> outer_size(std::string_view l) override {
    if (auto* w = p_.window(l)) return w->size;
    return std::nullopt;
  }
  // The fake windows have no frame, so inner and outer size are the same.
  std::optional<Size> inner_size(std::string_view l) override { return outer_size(l); }
  std::optional<double> scale_factor(std::string_view l) override {
    if (p_.window(l)) return scale_;
    return std::nullopt;
  }
  // Leaves the outer optional empty, which differs from an outer value that holds an empty
  // monitor.
  std::optional<std::optional<MonitorInfo>> current_monitor(std::string_view) override {
    return std::nullopt;
  }
  std::optional<bool> is_visible(std::string_view l) override {
    if (auto* w = p_.window(l)) return w->visible;
    return std::nullopt;
  }
  std::vector<MonitorInfo> monitors() override { return {}; }
  std::optional<Point> cursor_position() override { return std::nullopt; }
  bool set_input_region(std::string_view, std::span<const Rect>) override { return false; }
  bool start_dragging(std::string_view) override { return false; }
  void first_frame_drawn(std::string_view) override {}
  void view_painted(std::string_view) override {}

 private:
  testing::FakePlatform& p_;
  double scale_;
};

TEST(OpenPanel, PlacesThePanelBesideThePetAsAClickWouldShowsAndFocusesIt) {
  FakePlatform platform = FakePlatform::with_program_windows();
  // The same pet as the fixture's default toggle, so the expected place is again 780,444.
  platform.windows["pet"].position = {1000, 1500};
  platform.windows["pet"].size = {320, 400};
  FakeQueries queries(platform, 2);
  AppState state;
  // The requests are in the log as soon as this returns, with no queued job to run, which is why
  // it belongs on the main thread.
  open_panel(platform, queries, state);
  // The same requests as toggle_pet_panel's for this pet.
  EXPECT_EQ(platform.calls, (Log{"set_size panel 760x1040 physical",
                                 "set_outer_position panel 780,444", "show panel", "focus panel"}));
  EXPECT_TRUE(platform.windows["panel"].focused);
  EXPECT_TRUE(state.panel_visible.load()) << "the next click on the pet hides it";

  // An open panel is placed beside the pet again and gets the focus back.
  platform.windows["panel"].focused = false;
  platform.calls.clear();
  // Unlike a toggle, opening twice does not flip the flag back: the panel stays open and takes the
  // focus again.
  open_panel(platform, queries, state);
  EXPECT_TRUE(platform.windows["panel"].focused);
  EXPECT_TRUE(state.panel_visible.load());
}

TEST(OpenPanel, WithoutThePetWindowShowsThePanelWhereItStands) {
  FakePlatform platform = FakePlatform::with_program_windows();
  platform.windows.erase("pet");
  FakeQueries queries(platform, 1);
  AppState state;
  open_panel(platform, queries, state);
  // Without a pet there is nothing to place against, so no size or position is requested.
  EXPECT_EQ(platform.calls, (Log{"show panel", "focus panel"}));
  EXPECT_TRUE(state.panel_visible.load());

  platform.windows.erase("panel");
  platform.calls.clear();
  // A fresh state is needed because the first open has already set the other one to true. With the
  // panel gone the flag must stay false; otherwise the next toggle would choose to hide.
  AppState untouched;
  open_panel(platform, queries, untouched);
  EXPECT_TRUE(platform.calls.empty());
  EXPECT_FALSE(untouched.panel_visible.load());
}

}  // namespace
}  // namespace nubo
