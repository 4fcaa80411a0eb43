/*
 * Runs a real server on a loopback port and checks what an HTTP client sees: message order, error
 * shapes, session expiry and eviction, and that waiting calls do not hold up others. Each test
 * calls start(), opens sessions with initialize(), then posts requests and reads the messages in
 * the answers. Handlers run on the server's threads while the test runs on its own, so the
 * counters are atomic and the waiting tool's state is guarded by wait_mu_.
 */
#include "mcp/mcp_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "mcp/test_support.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nubo::mcp {
namespace {

// One MCP server on an ephemeral loopback port, spoken to with plain HTTP.
class McpServerTest : public ::testing::Test {
 protected:
  // Registers everything before mounting, then serves. The echo tool changes its behaviour with
  // its text: "flush" sends a notification early, "fail" throws, and other texts are simply
  // returned.
  void start(Options options = {}) {
    server_ = std::make_unique<Server>(ServerInfo{"test", "1", ""}, options);
    server_->add_tool(
        {"echo",
         "",
         {{"type", "object"},
          {"properties", {{"text", {{"type", "string"}}}}},
          {"required", {"text"}}},
         [this](const json& args, CallContext& ctx) {
           if (args["text"] == "flush") {
             ctx.notify("notifications/message", {{"level", "info"}, {"data", "early"}});
             ctx.flush();
           }
           // Throws before the counter below moves, so calls_ counts only the calls that reached
           // their result.
           if (args["text"] == "fail") throw std::runtime_error("it broke");
           ctx.notify("notifications/message", {{"level", "info"}, {"data", "late"}});
           ++calls_;
           return ToolResult::text(args["text"].get<std::string>());
         }});
    server_->add_resource({"test://thing", "thing", "", "text/plain",
                           [](CallContext& ctx) -> std::optional<std::string> {
                             // The value is kept per session; until a test sets it, the read
                             // answers nullopt and the client sees a resource that is not found.
                             json v = ctx.session.get("value");
                             if (v.is_null()) return std::nullopt;
                             return v.get<std::string>();
                           }});
    // Waits until released: a tool that may wait, as a chat's model run does.
    Tool wait{"wait", "", {{"type", "object"}}, [this](const json&, CallContext&) {
                // The count changes under the lock and is announced, so a test can wait until a
                // known number of calls are parked here. Waiting gives the lock up, which lets the
                // other calls in. Once released_ is set it stays set, so later calls pass straight
                // through.
                std::unique_lock lock(wait_mu_);
                ++waiting_;
                wait_cv_.notify_all();
                wait_cv_.wait(lock, [this] { return released_; });
                return ToolResult::text("waited");
              }};
    // Without this mark the handler would block the network thread that read its request.
    wait.may_wait = true;
    server_->add_tool(std::move(wait));
    server_->on_session_end([this](Session&) { ++ended_; });
    server_->mount(served_.http());
    port_ = served_.start();
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    // Handlers still parked in the wait tool must be let go before the server is stopped, or they
    // would go on waiting for a release that never comes.
    release();
    served_.stop();
  }

  void release() {
    std::lock_guard lock(wait_mu_);
    released_ = true;
    wait_cv_.notify_all();
  }

  httplib::Result post(const json& body, const std::string& session = "") {
    return testing::RawClient(port_).post(body, session);
  }

  std::string initialize() {
    std::string sid = testing::RawClient(port_).initialize();
    EXPECT_FALSE(sid.empty());
    return sid;
  }

  static std::vector<json> events(const std::string& body) {
    return testing::RawClient::events(body);
  }

  std::vector<json> call(const std::string& session, const std::string& text) {
    return testing::RawClient(port_).call(session, "echo", {{"text", text}});
  }

  std::unique_ptr<Server> server_;
  testing::Served served_;  // after server_: stops serving before the server goes
  int port_ = 0;
  std::atomic<int> calls_{0}, ended_{0};
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  int waiting_ = 0;
  bool released_ = false;
};

TEST_F(McpServerTest, NotificationsOfACallPrecedeItsResultInOrder) {
  start();
  const std::string sid = initialize();
  // Three messages are expected: "early" from before the flush, "late" queued after it, and the
  // result last.
  auto ms = call(sid, "flush");
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0]["params"]["data"], "early");
  EXPECT_EQ(ms[1]["params"]["data"], "late");
  EXPECT_EQ(ms[2]["result"]["content"][0]["text"], "flush");
}

TEST_F(McpServerTest, UpdatesWaitForTheSessionsNextRequestAndAreNotRepeated) {
  start();
  const std::string a = initialize(), b = initialize();
  // Only session a gets the "watch" value, which the predicate below looks for; for b the
  // comparison with true fails.
  server_->for_each_session([&](Session& s) {
    if (s.id() == a) s.set("watch", true);
  });
  auto watched = [](Session& s) { return s.get("watch") == true; };
  server_->resource_updated("test://thing", watched);
  server_->resource_updated("test://thing", watched);  // same news twice: one notification

  auto ping = [&](const std::string& sid) {
    return events(post({{"jsonrpc", "2.0"}, {"id", 9}, {"method", "ping"}}, sid)->body);
  };
  auto got = ping(a);
  // Two messages: the single merged notification, then the answer to the ping itself.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], json({{"jsonrpc", "2.0"},
                          {"method", "notifications/resources/updated"},
                          {"params", {{"uri", "test://thing"}}}}));
  EXPECT_EQ(got[1]["id"], 9);
  EXPECT_EQ(ping(a).size(), 1u);  // delivered once
  EXPECT_EQ(ping(b).size(), 1u);  // b never watched
}

TEST_F(McpServerTest, ToolFailuresAreErrorResultsAndResourcesAnswerPerSession) {
  start();
  const std::string sid = initialize();
  // The handler's exception arrives as a normal result with isError set. Its text is wrapped as
  // "Tool echo failed: it broke", hence the search for a part of it.
  auto failed = call(sid, "fail").back()["result"];
  EXPECT_EQ(failed["isError"], true);
  EXPECT_NE(failed["content"][0]["text"].get<std::string>().find("it broke"), std::string::npos);

  auto read = [&] {
    return events(post({{"jsonrpc", "2.0"},
                        {"id", 3},
                        {"method", "resources/read"},
                        {"params", {{"uri", "test://thing"}}}},
                       sid)
                      ->body)
        .back();
  };
  // The URI is registered, yet the read fails with the not-found code because this session holds
  // no value so far.
  EXPECT_EQ(read()["error"]["code"], error_code::kResourceNotFound);
  server_->for_each_session([](Session& s) { s.set("value", "hello"); });
  EXPECT_EQ(read()["result"]["contents"][0],
            json({{"uri", "test://thing"}, {"mimeType", "text/plain"}, {"text", "hello"}}));

  // The number 5 does not match the declared type "string", so the call is refused before the
  // handler runs, again as an error result and not a JSON-RPC error.
  auto bad_args = events(post({{"jsonrpc", "2.0"},
                               {"id", 4},
                               {"method", "tools/call"},
                               {"params", {{"name", "echo"}, {"arguments", {{"text", 5}}}}}},
                              sid)
                             ->body)
                      .back();
  EXPECT_EQ(bad_args["result"]["isError"], true);
  EXPECT_EQ(calls_, 0);  // neither the failing call nor the ill-typed one counted
}

TEST_F(McpServerTest, CallsThatMayWaitLeaveTheNetworkThreadsToEveryoneElse) {
  start();
  const std::string sid = initialize();
  // More waiting calls than there are network threads, each on a connection of its own.
  const int n = http::Limits{}.network_threads + 1;
  // Sized up front so that each caller thread writes only its own element and needs no lock; the
  // elements are read after the joins.
  std::vector<std::vector<json>> answers(n);
  std::vector<std::thread> callers;
  for (int i = 0; i < n; ++i)
    callers.emplace_back(
        [&, i] { answers[i] = testing::RawClient(port_).call(sid, "wait", json::object(), i); });
  {
    std::unique_lock lock(wait_mu_);
    // Reaching n proves that all the calls are inside the handler at once, one more than the
    // network threads could carry if each call held one.
    EXPECT_TRUE(wait_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ == n; }))
        << waiting_ << " of " << n << " calls started";
  }
  // Meanwhile other calls are answered, on fresh connections that land on every network thread.
  for (int i = 0; i < 4; ++i) {
    httplib::Client c("127.0.0.1", port_);
    // A ping stuck behind the waiting calls fails after five seconds and does not hang the test.
    c.set_read_timeout(5, 0);
    auto r = c.Post(
        "/mcp", {{"Accept", "application/json, text/event-stream"}, {"mcp-session-id", sid}},
        json({{"jsonrpc", "2.0"}, {"id", 100 + i}, {"method", "ping"}}).dump(), "application/json");
    ASSERT_TRUE(r) << "ping " << i << " was not answered while the calls wait";
    EXPECT_EQ(r->status, 200);
  }
  release();
  for (auto& t : callers) t.join();
  // The result is the last message of each stream, whatever came before it.
  for (const auto& a : answers) {
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.back()["result"]["content"][0]["text"], "waited");
  }
}

TEST_F(McpServerTest, IdleSessionsExpireAndEndedSessionsAreReported) {
  Options o;
  o.session_idle_timeout = std::chrono::seconds(1);
  start(o);
  const std::string old = initialize();
  // The timeout is one second; the ten-second deadline leaves slow machines room and still ends
  // the loop if nothing expires.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each request of another session gives the server a chance to forget idle ones.
  while (ended_ == 0 && std::chrono::steady_clock::now() < deadline) {
    initialize();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // At least one, not exactly one, since sessions opened by the loop may expire too.
  EXPECT_GE(ended_, 1);
  EXPECT_EQ(post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}, old)->status, 404);
}

TEST_F(McpServerTest, TheOldestIdleSessionMakesRoomAtTheLimit) {
  Options o;
  o.max_sessions = 2;
  start(o);
  // None of the three sessions holds a value, so all may be evicted. With a cap of two, the third
  // initialize pushes out the first: two remain, one end is reported and the first id is answered
  // 404.
  const std::string first = initialize();
  initialize();
  initialize();
  EXPECT_EQ(server_->session_count(), 2u);
  EXPECT_EQ(ended_, 1);
  EXPECT_EQ(post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}, first)->status, 404);
}

}  // namespace
}  // namespace nubo::mcp
