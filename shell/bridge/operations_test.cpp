/*
 * Checks the operation table against a second, hand-written list of what each page may call, then
 * sends every row through the real router. The grant test compares the two in both directions, so
 * a row opened to a page by mistake and a listed name without a row both fail. The routing test
 * uses one set of sample arguments per service, the real host calls over a temporary directory and
 * a fake platform. It waits for each answer, because a host call may settle on another thread.
 */
#include "bridge/operations.h"

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/permissions.h"
#include "bridge/router.h"
#include "host/host_calls.h"
#include "host/testing/temp_dir.h"
#include "testing/fake_platform.h"

namespace nubo {
namespace {

using json = nlohmann::json;
using Label = std::optional<std::string_view>;

// What each window's page may call, written out independently of the table.
const std::set<std::string> kPageOperations = {
    "window.outer_position",
    "window.outer_size",
    "window.inner_size",
    "window.scale_factor",
    "window.current_monitor",
    "window.available_monitors",
    "window.cursor_position",
    "window.set_input_region",
    "window.is_visible",
    "window.start_dragging",
    "window.show",
    "window.hide",
    "window.set_position",
    "window.set_size",
    "events.emit",
    "events.emit_to",
    "http.fetch",
    "http.cancel",
    "store.load",
    "store.get",
    "store.set",
    "store.has",
    "store.delete",
    "store.keys",
    "store.save",
    "secret.get",
    "secret.set",
    "secret.delete",
    "opener.open_url",
};
// Each window gets the shared list plus the one operation that is its own, so a page that could
// call the other's report would fail the grant test. std::less<> lets the tests look up a
// string_view label without building a string.
const std::map<std::string, std::set<std::string>, std::less<>> kGrants = {
    {"pet",
     [] {
       auto ops = kPageOperations;
       ops.insert("window.first_frame_drawn");
       return ops;
     }()},
    {"panel",
     [] {
       auto ops = kPageOperations;
       ops.insert("window.view_painted");
       return ops;
     }()},
};

// Arguments that every operation accepts (each reads the keys it needs).
json sample_args(std::string_view service) {
  // x and y come back at the end of the routing test as the panel's position, 3 and 4.
  if (service == "window")
    return {{"x", 3}, {"y", 4}, {"width", 30}, {"height", 40}, {"rects", {{0, 0, 5, 5}}}};
  if (service == "events") return {{"event", "e"}, {"target", "panel"}, {"payload", 1}};
  if (service == "http")
    // Outside the proxy's address scope: refused without going to the network.
    return {{"id", "a-1"},
            {"method", "GET"},
            {"url", "https://example.invalid/"},
            {"headers", json::array()},
            {"body", nullptr}};
  if (service == "store") return {{"name", "table.json"}, {"key", "k"}, {"value", 1}};
  if (service == "secret") return {{"key", "k"}, {"value", "v"}};
  return {{"url", "https://example.com/"}};
}

// Position, size and visibility come from the fake platform's windows, with nothing for a label
// that has no window. The other queries give fixed answers.
class WindowsOfFake final : public WindowQueries {
 public:
  explicit WindowsOfFake(testing::FakePlatform& p) : p_(p) {}
  std::optional<Point> outer_position(std::string_view l) override {
    if (auto* w = p_.window(l)) return w->position;
    return std::nullopt;
  }
  std::optional<Size> outer_size(std::string_view l) override {
    if (auto* w = p_.window(l)) return w->size;
    return std::nullopt;
  }
  std::optional<Size> inner_size(std::string_view l) override { return outer_size(l); }
  std::optional<double> scale_factor(std::string_view) override { return 1.0; }
  std::optional<std::optional<MonitorInfo>> current_monitor(std::string_view) override {
    // Returning the inner optional engages the outer one too, so the query counts as answered and
    // carries a monitor.
    return std::optional<MonitorInfo>(
        MonitorInfo{{0, 0}, {1920, 1080}, 1.0, {{0, 0}, {1920, 1080}}});
  }
  std::optional<bool> is_visible(std::string_view l) override {
    if (auto* w = p_.window(l)) return w->visible;
    return std::nullopt;
  }
  std::vector<MonitorInfo> monitors() override { return {}; }
  std::optional<Point> cursor_position() override { return Point{1, 2}; }
  bool set_input_region(std::string_view, std::span<const Rect>) override { return true; }
  bool start_dragging(std::string_view) override { return true; }
  void first_frame_drawn(std::string_view) override {}
  void view_painted(std::string_view) override {}

 private:
  testing::FakePlatform& p_;
};

// The real router over the fake platform and the real host calls.
class Table : public ::testing::Test {
 protected:
  Table() : host_calls_(tmp_.path(), "https://localhost", options()) {}

  static HostCalls::Options options() {
    HostCalls::Options o;
    // The factory yields a null pointer, so the test works without a keyring.
    o.make_keyring = [] { return std::unique_ptr<Keyring>(); };
    // The standard `true` command exits with success and does nothing, so the sample address opens
    // no browser.
    o.opener_program = "true";
    return o;
  }

  // These tests send service operations only; false would tell the router that the command is
  // unknown.
  class NoCommands final : public CommandDispatcher {
    bool dispatch(std::string_view, const json&, Reply) override { return false; }
  };

  // The call's answer, waited for with a deadline (host calls answer from workers).
  CallResult call(Label label, std::string_view service, std::string_view op) {
    // The reply shares ownership of the promise, so an answer that comes after the deadline still
    // sets a live object and not one that went with this call.
    auto done = std::make_shared<std::promise<CallResult>>();
    auto answer = done->get_future();
    router_.route(label, {{"service", service}, {"op", op}, {"args", sample_args(service)}},
                  [done](CallResult r) { done->set_value(std::move(r)); });
    // The routing test looks for this exact text to tell a call that never settled from one that
    // was refused.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return CallResult::reject("no answer");
    return answer.get();
  }

  // The order of these members matters. The host calls are built on the directory's path and the
  // router keeps references to the members above it, so each must be built earlier and destroyed
  // later than what uses it.
  testing::TempDir tmp_;
  testing::FakePlatform platform_ = testing::FakePlatform::with_program_windows();
  WindowsOfFake windows_{platform_};
  testing::FakeEvents events_;
  NoCommands commands_;
  HostCalls host_calls_;
  BridgeRouter router_{commands_, platform_, windows_, events_, &host_calls_};
};

TEST_F(Table, EveryRowHasOneHandlerAndAppearsOnce) {
  std::set<std::string> seen;
  for (const Operation& row : operations()) {
    const std::string name = std::string(row.service) + "." + std::string(row.op);
    EXPECT_TRUE(seen.insert(name).second) << name << " appears twice";
    // Comparing addresses shows that the lookup finds this very row and not another one with the
    // same names.
    EXPECT_EQ(find_operation(row.service, row.op), &row) << name;
    // A row open to some page needs exactly one handler.
    if (row.grants != kNoWindow) {
      // The two null tests differ only when exactly one handler is set; with both or neither they
      // are equal and the check fails.
      EXPECT_NE(row.on_page == nullptr, row.on_host == nullptr) << name;
    }
  }
}

TEST_F(Table, AWindowMayCallExactlyWhatItsGrantsList) {
  // Besides the two real windows: a label in the wrong case, an unlisted one, an empty one and
  // none at all. These four must be refused on every row.
  const Label callers[] = {"pet", "panel", "Pet", "devtools", "", std::nullopt};
  for (const Label& label : callers) {
    // end() stands for "no grants", both for a missing label and for one that is not in the map.
    const auto grants = label ? kGrants.find(*label) : kGrants.end();
    for (const Operation& row : operations()) {
      const std::string name = std::string(row.service) + "." + std::string(row.op);
      const bool expected = grants != kGrants.end() && grants->second.count(name) > 0;
      EXPECT_EQ(check_service_op(label, row.service, row.op) == Permission::Allowed, expected)
          << (label ? std::string(*label) : "<no label>") << " " << name;
    }
  }
  // And every operation a grant names is a row of the table.
  for (const auto& [label, names] : kGrants)
    for (const std::string& name : names) {
      // Splits at the first dot: "window.first_frame_drawn" gives "window" and
      // "first_frame_drawn".
      const auto dot = name.find('.');
      EXPECT_NE(find_operation(name.substr(0, dot), name.substr(dot + 1)), nullptr) << name;
    }
}

TEST_F(Table, EveryRowGoesThroughTheRouterAndNoAllowedOneIsUnavailable) {
  for (const Label label : {Label("pet"), Label("panel"), Label("devtools")}) {
    for (const Operation& row : operations()) {
      const std::string name = std::string(row.service) + "." + std::string(row.op);
      SCOPED_TRACE((label ? std::string(*label) : "<no label>") + " " + name);
      const CallResult r = call(label, row.service, row.op);
      // An allowed call may still fail for a reason of its own, as the http one does. These checks
      // only rule out the failures that would mean a gap between table, decoder, handler and
      // sample arguments.
      EXPECT_NE(r.error, "no answer");
      EXPECT_EQ(r.error.find("unknown service operation"), std::string::npos) << r.error;
      EXPECT_EQ(r.error.find("service unavailable"), std::string::npos) << r.error;
      EXPECT_EQ(r.error.find("invalid args"), std::string::npos) << r.error;
      if (check_service_op(label, row.service, row.op) == Permission::Allowed)
        EXPECT_NE(r.error, permission_error(name));
      else
        EXPECT_EQ(r.error, permission_error(name));
    }
  }
  // The window rows acted on the caller's own window.
  EXPECT_EQ(platform_.window("panel")->position.x, 3);
  EXPECT_EQ(platform_.window("panel")->position.y, 4);
}

}  // namespace
}  // namespace nubo
