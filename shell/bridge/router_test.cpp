#include "bridge/router.h"

#include <gtest/gtest.h>

#include "testing/fake_platform.h"

namespace {

using nlohmann::json;
using nubo::CallResult;
using nubo::testing::FakeEvents;
using nubo::testing::FakePlatform;

class FakeCommands : public nubo::CommandDispatcher {
 public:
  std::vector<std::string> called;
  bool dispatch(std::string_view name, const json& args, nubo::Reply reply) override {
    if (name != "echo") return false;
    called.emplace_back(name);
    reply(CallResult::answer(args));
    return true;
  }
};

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
    return std::optional<nubo::MonitorInfo>(nubo::MonitorInfo{{0, 0}, {2880, 1800}, 2.0});
  }
  std::optional<bool> is_visible(std::string_view l) override {
    if (auto* w = p_.window(l)) return w->visible;
    return std::nullopt;
  }
  bool start_dragging(std::string_view) override { return ++drags > 0; }

 private:
  FakePlatform& p_;
};

class FakeServices : public nubo::ServiceBackend {
 public:
  std::vector<std::string> handled;
  bool handle(std::string_view caller, std::string_view service, std::string_view op, const json&,
              nubo::Reply reply) override {
    if (service == "store" && op == "keys") {
      handled.push_back(std::string(caller) + " store.keys");
      reply(CallResult::answer(json::array({"a"})));
      return true;
    }
    return false;
  }
};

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
  FakeServices services;
  nubo::BridgeRouter router{commands, platform, windows, events, &services};

  Settled call(std::optional<std::string_view> label, const json& message) {
    auto s = std::make_shared<Settled>();
    router.route(label, message, [s](CallResult r) {
      s->count++;
      s->last = std::move(r);
    });
    return *s;
  }
  Settled call_text(std::optional<std::string_view> label, std::string_view text) {
    auto s = std::make_shared<Settled>();
    router.route_text(label, text, [s](CallResult r) {
      s->count++;
      s->last = std::move(r);
    });
    return *s;
  }
};

TEST_F(Bridge, EveryBadCallSettlesOnceWithAClearText) {
  struct Case {
    std::optional<std::string_view> label;
    json message;
    const char* error_part;
  } cases[] = {
      {"pet", json::array({1, 2}), "malformed bridge message"},
      {"pet", json("toggle"), "malformed bridge message"},
      {"pet", json::object(), "exactly one of \"cmd\" or \"service\""},
      {"pet", {{"cmd", "echo"}, {"service", "window"}, {"op", "show"}}, "exactly one"},
      {"pet", {{"cmd", 5}}, "\"cmd\" must be a non-empty string"},
      {"pet", {{"cmd", ""}}, "\"cmd\" must be a non-empty string"},
      {"pet", {{"cmd", "echo"}, {"args", json::array()}}, "\"args\" must be an object"},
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
      {std::nullopt, {{"cmd", "echo"}}, "not allowed: echo"},
      {"stranger", {{"service", "store"}, {"op", "keys"}}, "not allowed: store.keys"},
      {"pet",
       {{"service", "window"}, {"op", "set_position"}, {"args", {{"x", "1"}, {"y", 2}}}},
       "invalid argument \"x\" for window.set_position"},
      {"pet",
       {{"service", "window"}, {"op", "set_size"}, {"args", {{"width", 10}}}},
       "invalid argument \"height\" for window.set_size"},
      {"pet",
       {{"service", "window"}, {"op", "set_size"}, {"args", {{"width", 0}, {"height", 5}}}},
       "invalid argument \"width\" for window.set_size"},
      {"pet",
       {{"service", "events"}, {"op", "emit"}, {"args", {{"payload", 1}}}},
       "invalid argument \"event\" for events.emit"},
      {"pet",
       {{"service", "events"}, {"op", "emit_to"}, {"args", {{"event", "e"}}}},
       "invalid argument \"target\" for events.emit_to"},
      {"panel", {{"service", "http"}, {"op", "fetch"}}, "service unavailable: http.fetch"},
  };
  for (const auto& c : cases) {
    auto s = call(c.label, c.message);
    ASSERT_EQ(s.count, 1) << c.message.dump();
    EXPECT_FALSE(s.last.ok) << c.message.dump();
    EXPECT_NE(s.last.error.find(c.error_part), std::string::npos)
        << c.message.dump() << " -> " << s.last.error;
  }
  EXPECT_TRUE(commands.called.empty());
  EXPECT_TRUE(events.delivered.empty());
  EXPECT_TRUE(platform.calls.empty()) << "nothing may happen before a call is decoded and allowed";
}

TEST_F(Bridge, NotJsonIsMalformed) {
  auto s = call_text("pet", "{\"cmd\":");
  ASSERT_EQ(s.count, 1);
  EXPECT_EQ(s.last.error, "malformed bridge message: not JSON");
}

TEST_F(Bridge, CommandsReachTheDispatcherWithTheirArgs) {
  auto s = call_text("panel", R"({"cmd":"echo","args":{"petX":3}})");
  ASSERT_EQ(s.count, 1);
  ASSERT_TRUE(s.last.ok) << s.last.error;
  EXPECT_EQ(s.last.value, json({{"petX", 3}}));
  auto no_args = call("pet", {{"cmd", "echo"}});
  EXPECT_EQ(no_args.last.value, json::object());
}

TEST_F(Bridge, WindowOpsActOnTheCallersOwnWindow) {
  platform.windows["panel"].position = {7, 9};
  EXPECT_EQ(call("panel", {{"service", "window"}, {"op", "outer_position"}}).last.value,
            json({{"x", 7}, {"y", 9}}));
  EXPECT_EQ(call("pet", {{"service", "window"}, {"op", "outer_size"}}).last.value,
            json({{"width", 160}, {"height", 200}}));
  EXPECT_EQ(call("pet", {{"service", "window"}, {"op", "scale_factor"}}).last.value, json(2.0));
  EXPECT_EQ(call("pet", {{"service", "window"}, {"op", "current_monitor"}}).last.value,
            json({{"position", {{"x", 0}, {"y", 0}}},
                  {"size", {{"width", 2880}, {"height", 1800}}},
                  {"scaleFactor", 2.0}}));
  EXPECT_EQ(call("panel", {{"service", "window"}, {"op", "is_visible"}}).last.value, json(false));

  auto moved = call(
      "pet", {{"service", "window"}, {"op", "set_position"}, {"args", {{"x", 10.6}, {"y", -20}}}});
  EXPECT_TRUE(moved.last.ok);
  EXPECT_EQ(moved.last.value, json(nullptr));
  EXPECT_EQ(platform.windows["pet"].position.x, 11);
  EXPECT_EQ(platform.windows["pet"].position.y, -20);
  call("pet",
       {{"service", "window"}, {"op", "set_size"}, {"args", {{"width", 320}, {"height", 400}}}});
  EXPECT_EQ(platform.windows["pet"].size.width, 320);
  EXPECT_EQ(platform.windows["pet"].last_size_unit, nubo::Unit::Physical);
  call("panel", {{"service", "window"}, {"op", "show"}});
  EXPECT_TRUE(platform.windows["panel"].visible);
  call("pet", {{"service", "window"}, {"op", "start_dragging"}});
  EXPECT_EQ(windows.drags, 1);
}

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
  ASSERT_EQ(events.delivered.size(), 2u);
  EXPECT_EQ(events.delivered[0],
            json({{"target", nullptr}, {"event", "binding-updated"}, {"payload", {{"a", 1}}}}));
  EXPECT_EQ(events.delivered[1], json({{"target", "pet"}, {"event", "x"}, {"payload", nullptr}}));
}

TEST_F(Bridge, PlatformServicesGoToTheBackend) {
  auto s = call("pet", {{"service", "store"}, {"op", "keys"}, {"args", {{"name", "device.json"}}}});
  ASSERT_TRUE(s.last.ok);
  EXPECT_EQ(s.last.value, json::array({"a"}));
  EXPECT_EQ(services.handled, std::vector<std::string>{"pet store.keys"});
}

TEST_F(Bridge, AHandlerThatAnswersTwiceSettlesOnce) {
  class Twice : public nubo::CommandDispatcher {
    bool dispatch(std::string_view, const json&, nubo::Reply reply) override {
      reply(CallResult::answer(1));
      reply(CallResult::answer(2));
      return true;
    }
  } twice;
  nubo::BridgeRouter r{twice, platform, windows, events, nullptr};
  int count = 0;
  json last;
  r.route("pet", {{"cmd", "x"}}, [&](CallResult res) {
    count++;
    last = res.value;
  });
  EXPECT_EQ(count, 1);
  EXPECT_EQ(last, json(1));
}

TEST_F(Bridge, AThrowingHandlerStillSettles) {
  class Throws : public nubo::CommandDispatcher {
    bool dispatch(std::string_view, const json&, nubo::Reply) override {
      throw std::runtime_error("boom");
    }
  } throws;
  nubo::BridgeRouter r{throws, platform, windows, events, nullptr};
  int count = 0;
  std::string error;
  r.route("pet", {{"cmd", "x"}}, [&](CallResult res) {
    count++;
    error = res.error;
  });
  EXPECT_EQ(count, 1);
  EXPECT_EQ(error, "x failed: boom");
}

}  // namespace
