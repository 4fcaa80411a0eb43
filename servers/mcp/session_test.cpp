#include "mcp/session.h"

#include <gtest/gtest.h>

#include <set>

namespace nubo::mcp {
namespace {

using namespace std::chrono_literals;

// A session table on a clock the test moves, recording which sessions ended.
struct Table {
  explicit Table(SessionLimits limits = {}) : sessions(limits, [this] { return now; }) {
    sessions.on_end([this](Session& s) { ended.push_back(s.id()); });
  }
  std::shared_ptr<Session> make(const json& client_info = json()) {
    auto s = sessions.create("2025-06-18", client_info);
    now += 1s;  // every session a second older than the next
    return s;
  }
  Sessions::Clock::time_point now = Sessions::Clock::time_point() + 1h;
  std::vector<std::string> ended;
  Sessions sessions;
};

TEST(Sessions, AtTheCapTheLongestIdleSessionThatHoldsNothingMakesRoom) {
  SessionLimits limits;
  limits.max_sessions = 4;
  Table t(limits);
  auto subscribed = t.make();  // oldest, but holds a value of the application
  subscribed->set("pet_id", 1);
  auto answering = t.make();  // next oldest, but a request of it is being answered
  t.sessions.request_started(*answering);
  auto plain = t.make();
  auto newest = t.make();

  auto fifth = t.make();
  ASSERT_NE(fifth, nullptr);
  EXPECT_EQ(t.ended, std::vector<std::string>{plain->id()});
  EXPECT_EQ(t.sessions.find(plain->id()), nullptr);
  EXPECT_EQ(t.sessions.size(), 4u);

  // Used just now, the newest is no longer the longest idle: fifth goes before it.
  t.sessions.used(*newest);
  ASSERT_NE(t.make(), nullptr);
  EXPECT_EQ(t.ended.back(), fifth->id());

  // When every session holds values or is answering, there is no room and nobody is pushed out.
  t.sessions.for_each([](Session& s) { s.set("signed_in", true); });
  EXPECT_EQ(t.make(), nullptr);
  EXPECT_EQ(t.sessions.size(), 4u);
  EXPECT_EQ(t.ended.size(), 2u);

  // Once its request is done and its values are gone, a session may make room again.
  t.sessions.request_done(*answering);
  answering->erase("signed_in");
  ASSERT_NE(t.make(), nullptr);
  EXPECT_EQ(t.ended.back(), answering->id());
}

TEST(Sessions, IdleSessionsAreForgottenButNotWhileAnswering) {
  SessionLimits limits;
  limits.idle_timeout = 120s;
  Table t(limits);
  auto idle = t.make();
  auto busy = t.make();
  t.sessions.request_started(*busy);
  auto fresh = t.make();

  t.now += 119s;  // idle for 121 s, fresh for 119 s
  t.sessions.forget_idle();
  EXPECT_EQ(t.ended, std::vector<std::string>{idle->id()});
  EXPECT_NE(t.sessions.find(busy->id()), nullptr);
  EXPECT_NE(t.sessions.find(fresh->id()), nullptr);

  // The table is looked at no more than once a minute: fresh expires now, but is forgotten only
  // at the next look.
  t.now += 30s;
  t.sessions.forget_idle();
  EXPECT_EQ(t.ended.size(), 1u);
  t.now += 31s;
  t.sessions.forget_idle();
  EXPECT_EQ(t.ended, (std::vector<std::string>{idle->id(), fresh->id()}));

  // A long request keeps its session; its idle time starts when the request is done.
  t.sessions.request_done(*busy);
  t.now += 61s;
  t.sessions.forget_idle();
  EXPECT_NE(t.sessions.find(busy->id()), nullptr);
  t.now += 60s;
  t.sessions.forget_idle();
  EXPECT_EQ(t.sessions.find(busy->id()), nullptr);
}

TEST(Sessions, OnlyACappedNameAndVersionOfTheClientAreKept) {
  SessionLimits limits;
  limits.max_client_info_chars = 8;
  Table t(limits);
  struct Case {
    const char* what;
    json given;
    json kept;
  } cases[] = {
      {"short", {{"name", "pages"}, {"version", "1.0"}}, {{"name", "pages"}, {"version", "1.0"}}},
      {"long, cut whole characters",
       {{"name", "小水母的客户端"}, {"version", "1.0.0-beta.1"}, {"icon", std::string(1000, 'x')}},
       {{"name", "小水"}, {"version", "1.0.0-be"}}},
      {"not texts", {{"name", 5}, {"version", json::array()}}, {{"name", ""}, {"version", ""}}},
      {"absent", json(), json::object()},
      {"not an object", "pages", json::object()},
  };
  for (const auto& c : cases) {
    auto s = t.make(c.given);
    ASSERT_NE(s, nullptr) << c.what;
    EXPECT_EQ(s->client_info(), c.kept) << c.what;
    EXPECT_EQ(s->protocol_version(), "2025-06-18") << c.what;
  }
}

TEST(Sessions, EndingReportsEachSessionOnceAndIdsAreUnique) {
  Table t;
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.insert(t.make()->id());
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.begin()->size(), 64u);

  EXPECT_TRUE(t.sessions.end(*ids.begin()));
  EXPECT_FALSE(t.sessions.end(*ids.begin()));
  EXPECT_FALSE(t.sessions.end("no-such-session"));
  t.sessions.end_all();
  EXPECT_EQ(t.sessions.size(), 0u);
  EXPECT_EQ(std::set<std::string>(t.ended.begin(), t.ended.end()), ids);
  EXPECT_EQ(t.ended.size(), 50u);
}

TEST(Session, NotificationsWaitOnceEachAndTheOldestGiveWay) {
  SessionLimits limits;
  limits.max_queued_notifications = 3;
  Table t(limits);
  auto s = t.make();
  s->notify("notifications/resources/updated", {{"uri", "a"}});
  s->notify("notifications/resources/updated", {{"uri", "a"}});  // still waiting: not twice
  s->notify("notifications/resources/updated", {{"uri", "b"}});
  s->notify("notifications/message", {{"data", "c"}});
  s->notify("notifications/message", {{"data", "d"}});  // over the limit: "a" gives way
  auto taken = s->take_notifications();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0]["params"]["uri"], "b");
  EXPECT_EQ(taken[2]["params"]["data"], "d");
  EXPECT_TRUE(s->take_notifications().empty());
  // Delivered news may come again.
  s->notify("notifications/resources/updated", {{"uri", "b"}});
  EXPECT_EQ(s->take_notifications().size(), 1u);
}

TEST(Session, RevisionsAreNegotiated) {
  EXPECT_EQ(negotiate_revision("2025-06-18"), "2025-06-18");
  EXPECT_EQ(negotiate_revision("2024-11-05"), "2024-11-05");
  EXPECT_EQ(negotiate_revision("2099-01-01"), kLatestRevision);
  EXPECT_EQ(negotiate_revision(""), kLatestRevision);
}

}  // namespace
}  // namespace nubo::mcp
