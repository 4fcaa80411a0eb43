/*
 * Drives HostCalls through the same decoder and handler rows the bridge uses and checks the
 * answers it gives for stores, HTTP requests, secrets and URL opening. The start helper turns an
 * answer into a future, and call waits on it, so a test can either run step by step or keep
 * several calls in flight. The tests work in a temporary directory and, where a server is needed,
 * against a local one whose handler can be held back by a flag. Tests that hold something back
 * must let it go before they wait for its answer, or they would block.
 */
#include "host/host_calls.h"

#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "base64.h"
#include "bridge/operations.h"
#include "host/testing/local_http_server.h"
#include "host/testing/temp_dir.h"

namespace nubo {
namespace {

using json = nlohmann::json;
using testing::http_response;
using testing::LocalHttpServer;
using testing::ReceivedRequest;
using testing::TempDir;
using testing::wait_until;

// The factory hands back a null keyring, which stands for a machine without one. Secrets then land
// in a file in the data directory, as the private-file test below checks.
HostCalls::Options file_secrets() {
  HostCalls::Options o;
  o.make_keyring = [] { return std::unique_ptr<Keyring>(); };
  return o;
}

// Starts a call as the bridge does (the row's decoder, then the handler its row binds); the
// future settles with its answer.
std::future<CallResult> start(HostCalls& s, std::string_view caller, std::string_view service,
                              std::string_view op, json args) {
  // The promise is shared because the answer may come on another thread after start has returned;
  // the callback's copy keeps it alive until then.
  auto done = std::make_shared<std::promise<CallResult>>();
  auto result = done->get_future();
  const Operation* row = find_operation(service, op);
  EXPECT_TRUE(row && row->on_host) << service << "." << op;
  // Decoding comes before the check: the reader records a failure while the row decodes, so
  // failed() means something only afterwards. A failed decode settles the future at once and the
  // handler does not run.
  ArgReader in(service, op, args);
  json decoded = row->decode(in);
  if (in.failed())
    done->set_value(CallResult::reject(in.error()));
  else
    s.run(row->on_host, caller, std::move(decoded),
          [done](CallResult r) { done->set_value(std::move(r)); });
  return result;
}

// Blocks until the answer is there, with "panel" as the caller. A test that must act while the
// request is pending has to use start instead.
CallResult call(HostCalls& s, std::string_view service, std::string_view op, json args) {
  return start(s, "panel", service, op, std::move(args)).get();
}

// Each row feeds one faulty call through the decoder and handler and compares the start of the
// error text, since a caller sees that text as the reason.
TEST(HostCalls, RejectsBadArgumentsNamingTheArgumentAndTheOperation) {
  TempDir tmp;
  HostCalls s(tmp.path(), "https://localhost", file_secrets());
  // A request with well-formed arguments. The http.fetch rows below change a single field of it,
  // so the error can come from that field alone.
  const json fetch = {{"id", "a1-1"},
                      {"method", "POST"},
                      {"url", "http://127.0.0.1:1/"},
                      {"headers", json::array()},
                      {"body", nullptr}};
  // Takes the base by value, so changing a key leaves the shared fetch object as it was for the
  // next row.
  auto with = [](json base, const char* key, json value) {
    base[key] = std::move(value);
    return base;
  };
  struct Case {
    const char* service;
    const char* op;
    json args;
    // The beginning of the expected error, not the whole text; some rows stop before a detail that
    // follows.
    std::string error;
  } cases[] = {
      {"store",
       "get",
       {{"name", "device.json"}},
       "invalid args `key` for `store.get`: missing required key key"},
      {"store",
       "load",
       {{"name", "../x"}},
       "invalid args `name` for `store.load`: invalid store name \"../x\""},
      {"store",
       "load",
       {{"name", 5}},
       "invalid args `name` for `store.load`: expected a string, got 5"},
      {"store",
       "set",
       {{"name", "a"}, {"key", "k"}},
       "invalid args `value` for `store.set`: missing"},
      {"store", "keys", json::array(), "invalid args for `store.keys`: expected an object"},
      {"http", "fetch", with(fetch, "id", 1),
       "invalid args `id` for `http.fetch`: expected a string, got 1"},
      {"http", "fetch", with(fetch, "id", ""),
       "invalid args `id` for `http.fetch`: expected 1 to 100 characters"},
      {"http",
       "cancel",
       {{"id", std::string(101, 'x')}},
       "invalid args `id` for `http.cancel`: expected 1 to 100 characters"},
      {"http", "cancel", json::object(), "invalid args `id` for `http.cancel`: missing"},
      {"http", "fetch", with(fetch, "headers", json::array({json::array({"a"})})),
       "invalid args `headers` for `http.fetch`"},
      {"http", "fetch", with(fetch, "headers", json::array({json::array({"a", 1})})),
       "invalid args `headers` for `http.fetch`"},
      {"http", "fetch", with(fetch, "body", "***"),
       "invalid args `body` for `http.fetch`: not valid base64"},
      {"http", "fetch", with(fetch, "url", "file:///etc/passwd"), "refused file:///etc/passwd"},
      {"secret",
       "set",
       {{"key", "token"}, {"value", 5}},
       "invalid args `value` for `secret.set`: expected a string"},
      {"secret", "get", {{"key", ""}}, "invalid args `key` for `secret.get`"},
      {"opener",
       "open_url",
       {{"url", 5}},
       "invalid args `url` for `opener.open_url`: expected a string"},
      {"opener",
       "open_url",
       {{"url", "file:///etc/passwd"}},
       "refused to open \"file:///etc/passwd\""},
  };
  for (const auto& c : cases) {
    CallResult r = call(s, c.service, c.op, c.args);
    EXPECT_FALSE(r.ok) << c.service << "." << c.op << " " << c.args;
    // rfind with position 0 can match at index 0 only, so this is a starts-with test: it gives 0
    // on a match and npos otherwise.
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
  }
}

// Saves with one instance and reads with a second on the same directory. Along the way it fixes
// the answers for absent things: loading a store not yet written succeeds, getting a missing key
// gives null, and deleting tells whether the key was there.
TEST(HostCalls, StoresDeviceIdentityAcrossRuns) {
  TempDir tmp;
  const json name = {{"name", "device.json"}};
  auto with = [&](json extra) {
    json a = name;
    a.update(extra);
    return a;
  };
  {
    // The block ends this instance before the next one opens the same directory, so the two do not
    // overlap.
    HostCalls s(tmp.path(), "https://localhost", file_secrets());
    EXPECT_TRUE(call(s, "store", "load", name).ok);
    EXPECT_EQ(call(s, "store", "get", with({{"key", "device_id"}})).value, nullptr);
    EXPECT_TRUE(call(s, "store", "set", with({{"key", "device_id"}, {"value", "d-1"}})).ok);
    EXPECT_EQ(call(s, "store", "has", with({{"key", "device_id"}})).value, true);
    EXPECT_EQ(call(s, "store", "keys", name).value, json::array({"device_id"}));
    EXPECT_TRUE(call(s, "store", "save", name).ok);
  }
  HostCalls later(tmp.path(), "https://localhost", file_secrets());
  EXPECT_EQ(call(later, "store", "get", with({{"key", "device_id"}})).value, "d-1");
  // The first delete finds the key and answers true; the repeat finds nothing and answers false,
  // without an error.
  EXPECT_EQ(call(later, "store", "delete", with({{"key", "device_id"}})).value, true);
  EXPECT_EQ(call(later, "store", "delete", with({{"key", "device_id"}})).value, false);
}

TEST(HostCalls, FetchCarriesBase64BodiesAndHeaderPairs) {
  // The 256 byte values include NUL and sequences that are not UTF-8, which a JSON string cannot
  // carry as they are; this is what base64 is needed for.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // The server sends the body back reversed, so a mere copy of the request's own body would not
  // pass. X-Got returns the value of the sent X-A header, which shows that request headers arrive.
  LocalHttpServer server([](const ReceivedRequest& r) {
    return http_response(200, "OK",
                         {{"Content-Type", "application/octet-stream"}, {"X-Got", r.header("x-a")}},
                         std::string(r.body.rbegin(), r.body.rend()));
  });
  TempDir tmp;
  HostCalls s(tmp.path(), "https://localhost", file_secrets());
  CallResult r = call(s, "http", "fetch",
                      {{"id", "a1-1"},
                       {"method", "POST"},
                       {"url", server.url("/mcp")},
                       {"headers", json::array({json::array({"X-A", "1"})})},
                       {"body", base64_encode(bytes)}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["status"], 200);
  EXPECT_EQ(r.value["statusText"], "OK");
  EXPECT_EQ(r.value["url"], server.url("/mcp"));
  // Headers are compared as an ordered list of pairs, with the server's spelling of the names
  // kept. 256 is the length of the raw body, not of its base64 form.
  EXPECT_EQ(r.value["headers"],
            json::parse(R"([["Content-Type","application/octet-stream"],["X-Got","1"],)"
                        R"(["Content-Length","256"],["Connection","close"]])"));
  EXPECT_EQ(base64_decode(r.value["body"].get<std::string>()),
            std::string(bytes.rbegin(), bytes.rend()));
}

TEST(HostCalls, CancelReachesOnlyTheCallingPagesRequest) {
  // Declared before the server, whose handler refers to it, so it outlives the handler.
  std::atomic<bool> release{false};
  LocalHttpServer server([&](const ReceivedRequest&) {
    wait_until([&] { return release.load(); });
    return http_response(200, "OK", {}, "done");
  });
  TempDir tmp;
  HostCalls s(tmp.path(), "https://localhost", file_secrets());
  const json fetch = {{"id", "a1-1"},
                      {"method", "GET"},
                      {"url", server.url()},
                      {"headers", json::array()},
                      {"body", nullptr}};
  // Both callers use the same id on purpose. Ids are told apart per caller, otherwise the second
  // request would be turned away as a duplicate.
  auto pet = start(s, "pet", "http", "fetch", fetch);
  auto panel = start(s, "panel", "http", "fetch", fetch);
  // Both requests must have reached the server before the cancel, so that it meets two transfers
  // in flight.
  ASSERT_TRUE(wait_until([&] { return server.requests() == 2; }));
  EXPECT_TRUE(start(s, "panel", "http", "cancel", {{"id", "a1-1"}}).get().ok);
  CallResult cancelled = panel.get();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.error, "request cancelled");
  // Set only after the panel's answer was read, so that answer cannot stem from the server
  // finishing. From here the pet's request can complete.
  release = true;
  CallResult answered = pet.get();
  ASSERT_TRUE(answered.ok) << answered.error;
  EXPECT_EQ(base64_decode(answered.value["body"].get<std::string>()), "done");
}

TEST(HostCalls, AGoneViewsRequestsAreCancelledAndNoOtherView) {
  std::atomic<bool> release{false};
  LocalHttpServer server([&](const ReceivedRequest&) {
    wait_until([&] { return release.load(); });
    return http_response(200, "OK", {}, "done");
  });
  TempDir tmp;
  HostCalls s(tmp.path(), "https://localhost", file_secrets());
  // Builds a request that differs in its id only, so one caller can have two running at once.
  auto fetch = [&](std::string id) {
    return json{{"id", std::move(id)},
                {"method", "GET"},
                {"url", server.url()},
                {"headers", json::array()},
                {"body", nullptr}};
  };
  auto first = start(s, "panel", "http", "fetch", fetch("a-1"));
  auto second = start(s, "panel", "http", "fetch", fetch("a-2"));
  auto pet = start(s, "pet", "http", "fetch", fetch("a-1"));
  ASSERT_TRUE(wait_until([&] { return server.requests() == 3; }));
  // Names a caller rather than an id: both panel requests end, while the pet's goes on although it
  // shares the id a-1 with one of them.
  s.cancel_requests_of("panel");
  for (auto* gone : {&first, &second}) {
    CallResult r = gone->get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "request cancelled");
  }
  release = true;
  CallResult answered = pet.get();
  ASSERT_TRUE(answered.ok) << answered.error;
}

TEST(HostCalls, KeepsSecretsInAPrivateFileWithoutAKeyring) {
  TempDir tmp;
  HostCalls s(tmp.path(), "https://localhost", file_secrets());
  EXPECT_EQ(call(s, "secret", "get", {{"key", "token"}}).value, nullptr);
  EXPECT_TRUE(call(s, "secret", "set", {{"key", "token"}, {"value", "t-9"}}).ok);
  EXPECT_EQ(call(s, "secret", "get", {{"key", "token"}}).value, "t-9");
  struct stat st {};
  ASSERT_EQ(stat((tmp / ".secrets.json").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The store service cannot read the secret file: its name is not a store name.
  EXPECT_FALSE(call(s, "store", "get", {{"name", ".secrets.json"}, {"key", "token"}}).ok);
  EXPECT_TRUE(call(s, "secret", "delete", {{"key", "token"}}).ok);
  EXPECT_EQ(call(s, "secret", "get", {{"key", "token"}}).value, nullptr);
}

// A keyring whose answers wait until the test lets them go, like one showing an unlock prompt.
class StalledKeyring final : public Keyring {
 public:
  // Each keyring gets its own copy of the shared future, so one set_value in the test releases
  // them all.
  explicit StalledKeyring(std::shared_future<void> go) : go_(std::move(go)) {}
  std::optional<std::string> lookup(const std::string&) override {
    go_.wait();
    return "from-keyring";
  }
  void store(const std::string&, const std::string&) override { go_.wait(); }
  void clear(const std::string&) override { go_.wait(); }

 private:
  std::shared_future<void> go_;
};

TEST(HostCalls, ASlowKeyringHoldsUpNeitherTheCallerNorTheStores) {
  TempDir tmp;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  HostCalls::Options o;
  o.make_keyring = [released] { return std::make_unique<StalledKeyring>(released); };
  HostCalls s(tmp.path(), "https://localhost", o);

  auto secret = start(s, "panel", "secret", "get", {{"key", "token"}});  // returns at once
  // A zero wait only asks for the state: timeout means the keyring job is still pending while
  // start has already returned.
  EXPECT_EQ(secret.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // This call waits for its answer while the keyring is still blocked; if stores shared a queue
  // with secrets, the test would hang here.
  EXPECT_TRUE(call(s, "store", "keys", {{"name", "device.json"}}).ok);
  go.set_value();
  EXPECT_EQ(secret.get().value, "from-keyring");
}

TEST(HostCalls, TheEndDoesNotWaitForAStuckKeyring) {
  TempDir tmp;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  HostCalls::Options o;
  o.make_keyring = [released] { return std::make_unique<StalledKeyring>(released); };
  o.stuck_job_grace = std::chrono::milliseconds(50);
  // Lives outside the block so the answer can still be read after the HostCalls object is gone.
  std::future<CallResult> secret;
  {
    HostCalls s(tmp.path(), "https://localhost", o);
    secret = start(s, "panel", "secret", "set", {{"key", "token"}, {"value", "v"}});
  }  // returns although the keyring still hangs
  // Still pending, not broken: had the destructor thrown the job's callback away, the promise
  // would have died and the future would be ready with an error.
  EXPECT_EQ(secret.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  go.set_value();
  EXPECT_TRUE(secret.get().ok) << "the let-go job still answers, with its store kept alive";
}

}  // namespace
}  // namespace nubo
