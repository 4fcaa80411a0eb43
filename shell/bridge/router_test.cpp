/*
 * Drives the router with fakes for commands, windows, events and host calls, and checks both the
 * answer a page gets and the effect left behind. The fakes answer before route returns, so a test
 * can read the result straight after the call. Each answer is counted, which shows a call that
 * never settles as well as one that settles twice. Effects are read from what the fakes record, so
 * a refused call can be shown to have done nothing.
 */
#include "bridge/router.h"

#include <gtest/gtest.h>

#include "host/host_calls.h"
#include "testing/fake_platform.h"

namespace {

using nlohmann::json;
using nubo::CallResult;
using nubo::testing::FakeEvents;
using nubo::testing::FakePlatform;

// Echoes the arguments as the answer and records the name, so a test sees both whether a command
// was dispatched and what its arguments looked like on arrival.
class FakeCommands : public nubo::CommandDispatcher {
 public:
  std::vector<std::string> called;
  // Answers every command with its arguments.
  bool dispatch(std::string_view name, const json& args, nubo::Reply reply) override {
    called.emplace_back(name);
    reply(CallResult::answer(args));
    return true;
  }
};

// Position, size and visibility come from the fake platform, so a test can change them there;
// scale, monitors and cursor are fixed. Calls that have an effect are recorded for the tests to
// read.
class FakeWindows : public nubo::WindowQueries {
 public:
  explicit FakeWindows(FakePlatform& p) : p_(p) {}
  int drags = 0;
  std::optional<nubo::Point> outer_position(std::string_view l) override {
    if (auto* w = p_.window(l)) return w->position;
    return std::nullopt;
  }
  std::optional<nubo::Size> outer_size(std::string_view l) override {
    if (auto* w = p_.window(l)) return w->size;
    return std::nullopt;
  }
  std::optional<nubo::Size> inner_size(std::string_view l) override { return outer_size(l); }
  std::optional<double> scale_factor(std::string_view) override { return 2.0; }
  std::optional<std::optional<nubo::MonitorInfo>> current_monitor(std::string_view) override {
    // The work area differs from the monitor on purpose: it starts at 64 and is 1736 high, which
    // ends at 1800, the monitor's bottom edge. An answer that mixed up the two would show.
    return std::optional<nubo::MonitorInfo>(
        nubo::MonitorInfo{{0, 0}, {2880, 1800}, 2.0, {{0, 64}, {2880, 1736}}});
  }
  std::vector<nubo::MonitorInfo> monitors() override {
    // The second monitor starts at x 2880, where the first one ends, and its work area is the
    // whole monitor.
    return {{{0, 0}, {2880, 1800}, 2.0, {{0, 64}, {2880, 1736}}},
            {{2880, 0}, {1920, 1080}, 2.0, {{2880, 0}, {1920, 1080}}}};
  }
  std::optional<nubo::Point> cursor_position() override { return nubo::Point{3000, 10}; }
  bool set_input_region(std::string_view l, std::span<const nubo::Rect> rects) override {
    // The span only views the caller's rectangles, so they are copied to outlive the call.
    regions.emplace_back(std::string(l), std::vector<nubo::Rect>(rects.begin(), rects.end()));
    return true;
  }
  std::vector<std::pair<std::string, std::vector<nubo::Rect>>> regions;
  std::optional<bool> is_visible(std::string_view l) override {
    if (auto* w = p_.window(l)) return w->visible;
    return std::nullopt;
  }
  // Counts the drag and reports success in one step, as the count is at least 1 after the
  // increment.
  bool start_dragging(std::string_view) override { return ++drags > 0; }
  void first_frame_drawn(std::string_view l) override { drawn.emplace_back(l); }
  void view_painted(std::string_view l) override { painted.emplace_back(l); }
  std::vector<std::string> drawn;
  std::vector<std::string> painted;

 private:
  FakePlatform& p_;
};

// Takes a single handler, recognised by its address in the table's row, and answers it at once.
// False for the rest lets a test see how the router reports a host call that nobody runs.
class FakeHostCalls : public nubo::HostCallRunner {
 public:
  std::vector<std::string> handled;
  bool run(nubo::HostCallHandler handler, std::string_view caller, json,
           nubo::Reply reply) override {
    if (handler == &nubo::HostCalls::store_keys) {
      handled.push_back(std::string(caller) + " store.keys");
      reply(CallResult::answer(json::array({"a"})));
      return true;
    }
    return false;
  }
};

// A count of 0 means the call was never answered, and 2 or more that it was answered too often;
// `last` has meaning only when the count is not 0.
struct Settled {
  int count = 0;
  CallResult last;
};

class Bridge : public ::testing::Test {
 protected:
  FakePlatform platform = FakePlatform::with_program_windows();
  FakeCommands commands;
  FakeWindows windows{platform};
  FakeEvents events;
  FakeHostCalls host_calls;
  // Declared last because it keeps references to the members above, which must outlive it.
  nubo::BridgeRouter router{commands, platform, windows, events, &host_calls};

  // The state is shared with the reply, so even an answer after this function returned would write
  // to live memory. The copy handed back shows only the answers given before route returned.
  Settled call(std::optional<std::string_view> label, const json& message) {
    auto s = std::make_shared<Settled>();
    router.route(label, message, [s](CallResult r) {
      s->count++;
      s->last = std::move(r);
    });
    return *s;
  }
  // Goes through route_text, so parsing the JSON is part of what is tested.
  Settled call_text(std::optional<std::string_view> label, std::string_view text) {
    auto s = std::make_shared<Settled>();
    router.route_text(label, text, [s](CallResult r) {
      s->count++;
      s->last = std::move(r);
    });
    return *s;
  }
};

// The rows run from the shape of the message through unknown names and refused callers to bad
// arguments, and end with a host call that the runner declines. Each text is matched in part, so a
// row fixes the wording that matters to it.
TEST_F(Bridge, EveryBadCallSettlesOnceWithAClearText) {
  struct Case {
    std::optional<std::string_view> label;
    json message;
    const char* error_part;
  } cases[] = {
      {"pet", json::array({1, 2}), "malformed bridge message"},
      {"pet", json("toggle"), "malformed bridge message"},
      {"pet", json::object(), "exactly one of \"cmd\" or \"service\""},
      {"pet", {{"cmd", "toggle_pet_panel"}, {"service", "window"}, {"op", "show"}}, "exactly one"},
      {"pet", {{"cmd", 5}}, "\"cmd\" must be a non-empty string"},
      {"pet", {{"cmd", ""}}, "\"cmd\" must be a non-empty string"},
      {"pet", {{"cmd", "toggle_pet_panel"}, {"args", json::array()}}, "\"args\" must be an object"},
      {"pet", {{"service", "window"}}, "\"service\" and \"op\" must be strings"},
      {"pet", {{"service", "window"}, {"op", 3}}, "\"service\" and \"op\" must be strings"},
      {"pet", {{"cmd", "no_such_command"}}, "unknown command: no_such_command"},
      {"pet", {{"service", "fs"}, {"op", "read"}}, "unknown service operation: fs.read"},
      {"pet", {{"service", "window"}, {"op", "close"}}, "unknown service operation: window.close"},
      {"pet",
       {{"service", "window"}, {"op", "set_background_color"}, {"args", {{"rgba", {0, 0, 0, 0}}}}},
       "not allowed: window.set_background_color"},
      {std::nullopt,
       {{"service", "window"}, {"op", "outer_position"}},
       "not allowed: window.outer_position"},
      {std::nullopt, {{"cmd", "toggle_pet_panel"}}, "not allowed: toggle_pet_panel"},
      {"pet", {{"cmd", "quit_app"}}, "not allowed: quit_app"},
      {"panel",
       {{"cmd", "move_pet_window"}, {"args", {{"x", 1}, {"y", 2}}}},
       "not allowed: move_pet_window"},
      {"stranger", {{"service", "store"}, {"op", "keys"}}, "not allowed: store.keys"},
      {"pet",
       {{"service", "window"}, {"op", "set_position"}, {"args", {{"x", "1"}, {"y", 2}}}},
       "invalid args `x` for `window.set_position`: expected a number"},
      {"pet",
       {{"service", "window"}, {"op", "set_size"}, {"args", {{"width", 10}}}},
       "invalid args `height` for `window.set_size`: missing"},
      {"pet",
       {{"service", "window"}, {"op", "set_size"}, {"args", {{"width", 0}, {"height", 5}}}},
       "invalid args `width` for `window.set_size`: expected a positive size"},
      {"pet",
       {{"service", "events"}, {"op", "emit"}, {"args", {{"payload", 1}}}},
       "invalid args `event` for `events.emit`: missing"},
      {"pet",
       {{"service", "events"}, {"op", "emit_to"}, {"args", {{"event", "e"}}}},
       "invalid args `target` for `events.emit_to`: missing"},
      {"panel",
       {{"service", "http"},
        {"op", "fetch"},
        {"args",
         {{"id", "a-1"},
          {"method", "GET"},
          {"url", "https://x"},
          {"headers", json::array()},
          {"body", nullptr}}}},
       "service unavailable: http.fetch"},
  };
  for (const auto& c : cases) {
    auto s = call(c.label, c.message);
    // Stops the test here, because without an answer there is no error text worth comparing.
    ASSERT_EQ(s.count, 1) << c.message.dump();
    EXPECT_FALSE(s.last.ok) << c.message.dump();
    EXPECT_NE(s.last.error.find(c.error_part), std::string::npos)
        << c.message.dump() << " -> " << s.last.error;
  }
  // Checked once after all rows: none of them may have reached the dispatcher, the event sink or
  // the platform, not even those with a granted operation and only one bad argument.
  EXPECT_TRUE(commands.called.empty());
  EXPECT_TRUE(events.delivered.empty());
  EXPECT_TRUE(platform.calls.empty()) << "nothing may happen before a call is decoded and allowed";
}

TEST_F(Bridge, NotJsonIsMalformed) {
  // The text breaks off after the colon, so it fails in the parser, before there is a message to
  // route.
  auto s = call_text("pet", "{\"cmd\":");
  ASSERT_EQ(s.count, 1);
  EXPECT_EQ(s.last.error, "malformed bridge message: not JSON");
}

TEST_F(Bridge, CommandsReachTheDispatcherWithTheirArgs) {
  auto s = call_text("pet", R"({"cmd":"toggle_pet_panel","args":{"petX":3}})");
  ASSERT_EQ(s.count, 1);
  ASSERT_TRUE(s.last.ok) << s.last.error;
  EXPECT_EQ(s.last.value, json({{"petX", 3}}));
  // Without "args" the dispatcher still gets an empty object, not null, so commands need no
  // special case for it.
  auto no_args = call("panel", {{"cmd", "close_pet_panel"}});
  EXPECT_EQ(no_args.last.value, json::object());
}

// None of these messages names a window; the router takes it from the caller's label. The first
// half reads values, the second half changes them and looks at the fake platform.
TEST_F(Bridge, WindowOpsActOnTheCallersOwnWindow) {
  // Set to values of its own, so the answer can be traced to the panel's window.
  platform.windows["panel"].position = {7, 9};
  EXPECT_EQ(call("panel", {{"service", "window"}, {"op", "outer_position"}}).last.value,
            json({{"x", 7}, {"y", 9}}));
  EXPECT_EQ(call("pet", {{"service", "window"}, {"op", "outer_size"}}).last.value,
            json({{"width", 160}, {"height", 200}}));
  EXPECT_EQ(call("pet", {{"service", "window"}, {"op", "scale_factor"}}).last.value, json(2.0));
  // Spells out the whole object, since the key names, such as "scaleFactor" and "workArea", are
  // what a page reads.
  EXPECT_EQ(call("pet", {{"service", "window"}, {"op", "current_monitor"}}).last.value,
            json({{"position", {{"x", 0}, {"y", 0}}},
                  {"size", {{"width", 2880}, {"height", 1800}}},
                  {"scaleFactor", 2.0},
                  {"workArea",
                   {{"position", {{"x", 0}, {"y", 64}}},
                    {"size", {{"width", 2880}, {"height", 1736}}}}}}));
  // The second monitor is the one examined, as its origin is not zero and a lost offset would
  // show.
  auto monitors = call("pet", {{"service", "window"}, {"op", "available_monitors"}}).last.value;
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[1]["position"], json({{"x", 2880}, {"y", 0}}));
  EXPECT_EQ(monitors[1]["workArea"]["size"], json({{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(call("pet", {{"service", "window"}, {"op", "cursor_position"}}).last.value,
            json({{"x", 3000}, {"y", 10}}));
  // The panel starts hidden, which is what gives the "show" call further down something to change.
  EXPECT_EQ(call("panel", {{"service", "window"}, {"op", "is_visible"}}).last.value, json(false));

  // 10.6 comes out as 11, so fractions are rounded and not cut off, which would give 10. Negative
  // coordinates are valid and arrive unchanged. An operation with nothing to report answers null.
  auto moved = call(
      "pet", {{"service", "window"}, {"op", "set_position"}, {"args", {{"x", 10.6}, {"y", -20}}}});
  EXPECT_TRUE(moved.last.ok);
  EXPECT_EQ(moved.last.value, json(nullptr));
  EXPECT_EQ(platform.windows["pet"].position.x, 11);
  EXPECT_EQ(platform.windows["pet"].position.y, -20);
  call("pet",
       {{"service", "window"}, {"op", "set_size"}, {"args", {{"width", 320}, {"height", 400}}}});
  // The page's numbers are physical units: 320 stays 320 although this window reports a scale
  // factor of 2.0.
  EXPECT_EQ(platform.windows["pet"].size.width, 320);
  EXPECT_EQ(platform.windows["pet"].last_size_unit, nubo::Unit::Physical);
  call("panel", {{"service", "window"}, {"op", "show"}});
  EXPECT_TRUE(platform.windows["panel"].visible);
  call("pet", {{"service", "window"}, {"op", "start_dragging"}});
  EXPECT_EQ(windows.drags, 1);
}

TEST_F(Bridge, OnlyThePetPageReportsItsFirstFrame) {
  EXPECT_TRUE(call("pet", {{"service", "window"}, {"op", "first_frame_drawn"}}).last.ok);
  auto refused = call("panel", {{"service", "window"}, {"op", "first_frame_drawn"}});
  EXPECT_FALSE(refused.last.ok);
  // One entry, from the pet: the panel's call was stopped before the handler and did not just get
  // an error afterwards.
  EXPECT_EQ(windows.drawn, std::vector<std::string>{"pet"});
}

// The mirror image of the test above: here the panel is let through and the pet refused.
TEST_F(Bridge, OnlyThePanelPageReportsItsViewPainted) {
  EXPECT_TRUE(call("panel", {{"service", "window"}, {"op", "view_painted"}}).last.ok);
  EXPECT_FALSE(call("pet", {{"service", "window"}, {"op", "view_painted"}}).last.ok);
  EXPECT_EQ(windows.painted, std::vector<std::string>{"panel"});
}

TEST_F(Bridge, InputRegionsAreWholeRectanglesOfTheCallersWindow) {
  // Each rectangle is x, y, width, height, so 20 must end up in position.y and 40 in size.height.
  // An empty rectangle of 0 by 0 is accepted and kept in the list.
  auto set = call("pet", {{"service", "window"},
                          {"op", "set_input_region"},
                          {"args", {{"rects", {{10, 20, 30, 40}, {0, 0, 0, 0}}}}}});
  ASSERT_TRUE(set.last.ok) << set.last.error;
  ASSERT_EQ(windows.regions.size(), 1u);
  EXPECT_EQ(windows.regions[0].first, "pet");
  ASSERT_EQ(windows.regions[0].second.size(), 2u);
  EXPECT_EQ(windows.regions[0].second[0].position.y, 20);
  EXPECT_EQ(windows.regions[0].second[0].size.height, 40);

  // In order: no list at all, a rectangle with three numbers, a negative height, a fraction, and a
  // number given as text.
  const json refused[] = {
      json::object(),
      {{"rects", {{1, 2, 3}}}},
      {{"rects", {{1, 2, 3, -4}}}},
      {{"rects", {{1.5, 2, 3, 4}}}},
      {{"rects", {{1, 2, 3, "4"}}}},
  };
  for (const json& args : refused) {
    SCOPED_TRACE(args.dump());
    auto s = call("pet", {{"service", "window"}, {"op", "set_input_region"}, {"args", args}});
    EXPECT_FALSE(s.last.ok);
    // The error must name the argument, so the author of a page can see which one was refused.
    EXPECT_NE(s.last.error.find("`rects`"), std::string::npos) << s.last.error;
  }
  json too_many = json::array();
  // Each of the 257 rectangles is well formed, so the list is refused for its length alone.
  for (int i = 0; i < 257; i++) too_many.push_back({0, i, 1, 1});
  EXPECT_FALSE(
      call("pet",
           {{"service", "window"}, {"op", "set_input_region"}, {"args", {{"rects", too_many}}}})
          .last.ok);
  // Still the one entry from the first call: no refused list reached the window, not even in part.
  EXPECT_EQ(windows.regions.size(), 1u);
}

// Permission goes by the label, not by whether the window is still there, so the call passes that
// check. The query then finds no window and gives nothing, which has to become a rejection and not
// an empty answer.
TEST_F(Bridge, WindowOpsOfADestroyedWindowReject) {
  platform.windows.erase("pet");
  auto s = call("pet", {{"service", "window"}, {"op", "outer_position"}});
  ASSERT_EQ(s.count, 1);
  EXPECT_FALSE(s.last.ok);
  EXPECT_NE(s.last.error.find("no longer exists"), std::string::npos);
}

TEST_F(Bridge, EventsGoToEveryPageOrToOneTarget) {
  EXPECT_TRUE(call("panel", {{"service", "events"},
                             {"op", "emit"},
                             {"args", {{"event", "binding-updated"}, {"payload", {{"a", 1}}}}}})
                  .last.ok);
  EXPECT_TRUE(call("panel", {{"service", "events"},
                             {"op", "emit_to"},
                             {"args", {{"target", "pet"}, {"event", "x"}}}})
                  .last.ok);
  // The first record has a null target, which stands for every page. In the second the payload was
  // left out and arrives as null; it also shows the panel may address the pet's page.
  ASSERT_EQ(events.delivered.size(), 2u);
  EXPECT_EQ(events.delivered[0],
            json({{"target", nullptr}, {"event", "binding-updated"}, {"payload", {{"a", 1}}}}));
  EXPECT_EQ(events.delivered[1], json({{"target", "pet"}, {"event", "x"}, {"payload", nullptr}}));
}

// store.keys is the one handler the fake runner takes. The recorded entry shows that the caller's
// label travels with the call.
TEST_F(Bridge, HostCallsGoToTheRunner) {
  auto s = call("pet", {{"service", "store"}, {"op", "keys"}, {"args", {{"name", "device.json"}}}});
  ASSERT_TRUE(s.last.ok);
  EXPECT_EQ(s.last.value, json::array({"a"}));
  EXPECT_EQ(host_calls.handled, std::vector<std::string>{"pet store.keys"});
}

// The first answer must win and the second must vanish, so the value is checked as well as the
// count.
TEST_F(Bridge, AHandlerThatAnswersTwiceSettlesOnce) {
  class Twice : public nubo::CommandDispatcher {
    bool dispatch(std::string_view, const json&, nubo::Reply reply) override {
      reply(CallResult::answer(1));
      reply(CallResult::answer(2));
      return true;
    }
  } twice;
  // Commands never touch the host call runner, so this router can do without one.
  nubo::BridgeRouter r{twice, platform, windows, events, nullptr};
  int count = 0;
  json last;
  // Capturing locals by reference works here because the dispatcher answers before route returns.
  r.route("pet", {{"cmd", "toggle_pet_panel"}}, [&](CallResult res) {
    count++;
    last = res.value;
  });
  EXPECT_EQ(count, 1);
  EXPECT_EQ(last, json(1));
}

// This dispatcher never answers, so the only reply can come from the router's own catch, which
// puts the command's name in front of the exception's text.
TEST_F(Bridge, AThrowingHandlerStillSettles) {
  class Throws : public nubo::CommandDispatcher {
    bool dispatch(std::string_view, const json&, nubo::Reply) override {
      throw std::runtime_error("boom");
    }
  } throws;
  nubo::BridgeRouter r{throws, platform, windows, events, nullptr};
  int count = 0;
  std::string error;
  r.route("pet", {{"cmd", "toggle_pet_panel"}}, [&](CallResult res) {
    count++;
    error = res.error;
  });
  EXPECT_EQ(count, 1);
  EXPECT_EQ(error, "toggle_pet_panel failed: boom");
}

}  // namespace
