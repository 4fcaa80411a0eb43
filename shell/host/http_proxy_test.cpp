/*
 * Exercises the proxy end to end over real loopback sockets: most tests start a local server,
 * build an HttpProxy for kOrigin and push requests through fetch_now, which turns the callback
 * into a blocking call. What counts as proof is mostly taken from the server's side, such as the
 * request it saw or the number of connections it accepted, so a refusal that came too late would
 * show up. The cancel tests instead hold the server's answer back with a flag, which keeps
 * requests open for as long as the test needs them. ProxyScope is also checked alone, without any
 * network.
 */
#include "host/http_proxy.h"

#include <cstdlib>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/testing/local_http_server.h"
#include "net/testing/as_nobody.h"

namespace nubo {
namespace {

using testing::http_response;
using testing::LocalHttpServer;
using testing::ReceivedRequest;
using testing::wait_until;

// The service host resolves to loopback, where the counting listener waits: a request that
// slipped through the scope check would be seen.
constexpr const char* kOrigin = "https://localhost";

// Blocks until the proxy has called back, which is what makes capturing the local promise by
// reference valid. A refused request calls back inside fetch, so the future is then ready before
// get. Consecutive calls reuse the key "k", so the proxy has to give a key free by the time it
// reports the outcome. A second callback would make set_value throw.
HttpOutcome fetch_now(HttpProxy& proxy, HttpRequest request, std::string key = "k") {
  std::promise<HttpOutcome> done;
  auto result = done.get_future();
  proxy.fetch(key, std::move(request), [&done](HttpOutcome o) { done.set_value(std::move(o)); });
  return result.get();
}

HttpRequest get(std::string url) { return {"GET", std::move(url), {}, std::nullopt}; }

// Compares names exactly, case included, and returns the first match. The marker "<absent>" keeps
// a missing header apart from one with an empty value.
std::string header(const HeaderList& headers, const std::string& name) {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return "<absent>";
}

TEST(ProxyScope, AdmitsOnlyTheServiceOverHttpsAndLoopbackOverHttp) {
  const ProxyScope scope(kOrigin);
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://localhost/mcp", true},
      {"https://LOCALHOST:443/mcp?x=1", true},
      {"http://127.0.0.1:18789/mcp", true},
      {"HTTP://127.0.0.1:1/", true},
      {"http://127.0.0.1/", true},
      {"http://localhost:18789/", false},
      {"http://127.0.0.2:18789/", false},
      {"http://[::1]:18789/", false},
      {"https://127.0.0.1:18789/", false},
      {"http://localhost/", false},
      {"https://localhost:444/", false},
      {"https://localhost@evil.example/", false},
      {"http://user:pw@127.0.0.1:18789/", false},
      {"file:///etc/passwd", false},
      {"data:text/plain,hello", false},
      {"ftp://127.0.0.1/", false},
      {"ws://127.0.0.1:18789/", false},
      {"/mcp", false},
      {"", false},
      {"http://127.0.0.1:18789/a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!scope.refusal(c.url).has_value(), c.allowed) << c.url;

  // A plain-http origin adds nothing beyond loopback; https to it stays out.
  const ProxyScope local("http://127.0.0.1:18790");
  // A value in the optional is the reason for refusing, so EXPECT_TRUE here means "out of scope".
  EXPECT_TRUE(local.refusal("https://127.0.0.1/"));
  EXPECT_FALSE(local.refusal("http://127.0.0.1:18790/mcp"));
  // An https origin with its own port is reachable on that port only.
  const ProxyScope ported("https://pets.example:8443");
  EXPECT_FALSE(ported.refusal("https://pets.example:8443/mcp"));
  // Without a port the URL means 443, which is not the origin's 8443.
  EXPECT_TRUE(ported.refusal("https://pets.example/mcp"));
}

TEST(HttpProxy, RefusedRequestsNeverConnect) {
  LocalHttpServer listener(
      [](const ReceivedRequest&) { return http_response(200, "OK", {}, "hi"); },
      /*all_loopback=*/true);
  const std::string p = std::to_string(listener.port());
  HttpProxy proxy(kOrigin);
  const std::string refused[] = {
      "http://localhost:" + p + "/",
      "http://127.0.0.2:" + p + "/",
      "http://[::1]:" + p + "/",
      "https://127.0.0.1:" + p + "/",
      "https://localhost:" + p + "/",
      "https://localhost:444/",
      "http://localhost/",
      "https://localhost@127.0.0.2:" + p + "/",
      "http://user@127.0.0.1:" + p + "/",
      "file:///etc/passwd",
      "data:text/plain,hi",
      "dict://127.0.0.1:" + p + "/",
  };
  for (const auto& url : refused) {
    HttpOutcome o = fetch_now(proxy, get(url));
    EXPECT_FALSE(o.ok) << url;
    // A failed connection also gives ok == false, so the text is checked to show that the scope
    // check itself turned the URL down.
    EXPECT_NE(o.error.find("refused " + url), std::string::npos) << o.error;
  }
  // Has to be read before the allowed request below, which raises the count to 1.
  EXPECT_EQ(listener.connections(), 0);
  // The listener does count: an allowed request is its first connection.
  HttpOutcome o = fetch_now(proxy, get(listener.url()));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(listener.connections(), 1);
}

TEST(HttpProxy, ReturnsRedirectsWithoutFollowing) {
  LocalHttpServer outside(
      [](const ReceivedRequest&) { return http_response(200, "OK", {}, "outside"); },
      /*all_loopback=*/true);
  // The target has a listener but is out of scope, because its host is a name and not 127.0.0.1.
  // Following the redirect would therefore be counted by `outside`.
  const std::string target = "http://localhost:" + std::to_string(outside.port()) + "/x";
  LocalHttpServer local([&](const ReceivedRequest&) {
    return http_response(302, "Found", {{"Location", target}}, "");
  });
  HttpProxy proxy(kOrigin);
  HttpOutcome o = fetch_now(proxy, get(local.url("/start")));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.response.status, 302);
  EXPECT_EQ(header(o.response.headers, "Location"), target);
  EXPECT_EQ(o.response.url, local.url("/start"));
  EXPECT_EQ(outside.connections(), 0);
}

TEST(HttpProxy, CarriesBinaryBodiesAndHeadersBothWays) {
  std::string bytes;
  // All 256 byte values, including NUL, CR and LF, so that a body cut at a NUL or treated as text
  // would not compare equal.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  ReceivedRequest seen;
  LocalHttpServer server([&](const ReceivedRequest& r) {
    // Stored before the response is built, so it is complete once fetch_now has returned a
    // successful outcome.
    seen = r;
    // The body goes back reversed, so the bytes checked at the end can only be the server's answer
    // and not the request body handed back.
    return http_response(201, "Created", {{"X-Echo", r.header("x-test")}, {"Mcp-Session-Id", "s1"}},
                         std::string(r.body.rbegin(), r.body.rend()));
  });
  HttpProxy proxy(kOrigin);
  HttpOutcome o = fetch_now(proxy, {"POST", server.url("/mcp"), {{"X-Test", "v 1"}}, bytes});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/mcp");
  EXPECT_EQ(seen.body, bytes);
  EXPECT_EQ(seen.header("content-type"), "");  // no form type invented by the proxy
  // libcurl can add "Expect: 100-continue" to an upload by itself and then wait for the server's
  // go-ahead.
  EXPECT_EQ(seen.header("expect"), "");
  EXPECT_EQ(o.response.status, 201);
  EXPECT_EQ(o.response.status_text, "Created");
  EXPECT_EQ(o.response.url, server.url("/mcp"));
  EXPECT_EQ(header(o.response.headers, "X-Echo"), "v 1");
  EXPECT_EQ(header(o.response.headers, "Mcp-Session-Id"), "s1");
  EXPECT_EQ(o.response.body, std::string(bytes.rbegin(), bytes.rend()));

  // Other methods go out as asked.
  for (const char* method : {"DELETE", "PUT", "HEAD"}) {
    HttpOutcome r = fetch_now(proxy, {method, server.url("/m"), {}, std::nullopt});
    ASSERT_TRUE(r.ok) << method << ": " << r.error;
    EXPECT_EQ(seen.method, method);
  }
}

TEST(HttpProxy, RejectsMalformedRequestsBeforeSending) {
  LocalHttpServer server([](const ReceivedRequest&) { return http_response(200, "OK", {}, ""); });
  HttpProxy proxy(kOrigin);
  // Each entry has one fault: a space in the method, a line break that would start a second
  // header, a space in a header name, a body on a GET, or a header reserved to the proxy. The two
  // spellings of Origin show that the name is matched without regard to case.
  const HttpRequest bad[] = {
      {"GE T", server.url(), {}, std::nullopt},
      {"GET", server.url(), {{"X-A", "b\r\nX-Injected: 1"}}, std::nullopt},
      {"GET", server.url(), {{"Bad Name", "v"}}, std::nullopt},
      {"GET", server.url(), {}, std::string("body")},
      // Who is asked and on whose behalf is the proxy's to say, never the page's.
      {"GET", server.url(), {{"Host", "pets.example"}}, std::nullopt},
      {"GET", server.url(), {{"origin", "https://evil.example"}}, std::nullopt},
      {"GET", server.url(), {{"ORIGIN", "null"}}, std::nullopt},
  };
  for (const auto& r : bad) EXPECT_FALSE(fetch_now(proxy, r).ok) << r.method;
  // The URLs are all in scope and the server is up, so zero connections means the requests were
  // stopped before sending.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpProxy, OtherSpellingsOfTheLoopbackAddressReachItAsItself) {
  std::string host;
  LocalHttpServer server([&](const ReceivedRequest& r) {
    host = r.header("host");
    return http_response(200, "OK", {}, "");
  });
  HttpProxy proxy(kOrigin);
  const std::string port = std::to_string(server.port());
  for (const std::string form : {"127.1", "2130706433", "0x7f000001", "0177.0.0.1"}) {
    HttpOutcome o = fetch_now(proxy, get("http://" + form + ":" + port + "/"), form);
    EXPECT_TRUE(o.ok) << form << ": " << o.error;
    // The Host header shows the address in its normal form, not as the caller spelled it.
    EXPECT_EQ(host, "127.0.0.1:" + port) << form;
  }
  // Forms that are not the IPv4 loopback address in any spelling stay out.
  for (const std::string form : {"[::ffff:127.0.0.1]", "[::1]", "127.0.0.1.", "0"})
    EXPECT_FALSE(fetch_now(proxy, get("http://" + form + ":" + port + "/"), form).ok) << form;
}

TEST(HttpProxy, CancelEndsAnOpenRequest) {
  // Holds the server's answer back, so the request cannot complete normally before it is
  // cancelled.
  std::atomic<bool> release{false};
  LocalHttpServer server([&](const ReceivedRequest&) {
    wait_until([&] { return release.load(); });
    return http_response(200, "OK", {}, "late");
  });
  HttpProxy proxy(kOrigin);
  std::promise<HttpOutcome> done;
  auto result = done.get_future();
  proxy.fetch("panel#7", get(server.url()), [&](HttpOutcome o) { done.set_value(std::move(o)); });
  // Waits until the request has reached the server, so that the cancel meets a running transfer
  // and not one still in the queue.
  ASSERT_TRUE(wait_until([&] { return server.requests() == 1; }));

  // The key is busy while the request is open.
  HttpOutcome twice = fetch_now(proxy, get(server.url()), "panel#7");
  EXPECT_FALSE(twice.ok);
  EXPECT_NE(twice.error.find("already in use"), std::string::npos);

  proxy.cancel("pet#7");  // another page's request of the same number is not touched
  proxy.cancel("panel#7");
  // `release` is still false here, so the outcome comes from the cancel and not from the server.
  HttpOutcome o = result.get();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "request cancelled");
  proxy.cancel("panel#7");  // finished: ignored
  release = true;
}

TEST(HttpProxy, CancelByPrefixEndsOnlyTheMatchingRequests) {
  std::atomic<bool> release{false};
  LocalHttpServer server([&](const ReceivedRequest&) {
    wait_until([&] { return release.load(); });
    return http_response(200, "OK", {}, "late");
  });
  HttpProxy proxy(kOrigin);
  std::map<std::string, std::promise<HttpOutcome>> done;
  std::map<std::string, std::future<HttpOutcome>> results;
  // "panelled#x-1" begins with "panel" but not with "panel#", so it shows that the separator is
  // part of the match.
  const std::vector<std::string> keys = {"panel#x-1", "panel#x-2", "pet#x-1", "panelled#x-1"};
  for (const auto& key : keys) {
    results[key] = done[key].get_future();
    proxy.fetch(key, get(server.url()),
                [&done, key](HttpOutcome o) { done.at(key).set_value(std::move(o)); });
  }
  // All four requests have to be open at once; one that arrived after the cancel would prove
  // nothing about the prefix.
  ASSERT_TRUE(wait_until([&] { return server.requests() == 4; }));
  proxy.cancel_prefix("panel#");
  // These results are collected before `release` is set, while the server is still holding every
  // answer.
  for (const auto& key : {"panel#x-1", "panel#x-2"}) {
    HttpOutcome o = results[key].get();
    EXPECT_FALSE(o.ok) << key;
    EXPECT_EQ(o.error, "request cancelled") << key;
  }
  release = true;
  for (const auto& key : {"pet#x-1", "panelled#x-1"}) EXPECT_TRUE(results[key].get().ok) << key;
}

TEST(HttpProxy, CapsTheResponseBody) {
  // The limit is inclusive: 1024 bytes pass and 1025 fail. Each size is sent with and without a
  // declared length, because without one the excess can only be noticed by counting the bytes as
  // they arrive.
  struct Case {
    size_t size;
    bool with_length;
    bool ok;
  } cases[] = {{1024, true, true}, {1025, true, false}, {1024, false, true}, {1025, false, false}};
  for (const auto& c : cases) {
    LocalHttpServer server([&](const ReceivedRequest&) {
      std::string body(c.size, 'x');
      if (c.with_length) return http_response(200, "OK", {}, body);
      return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;  // ends at EOF
    });
    HttpProxy::Options options;
    options.max_body_bytes = 1024;
    HttpProxy proxy(kOrigin, options);
    HttpOutcome o = fetch_now(proxy, get(server.url()));
    EXPECT_EQ(o.ok, c.ok) << c.size << " " << c.with_length << " " << o.error;
    if (o.ok)
      EXPECT_EQ(o.response.body.size(), c.size);
    else
      EXPECT_EQ(o.error, "the response body is larger than 1024 bytes");
  }
}

TEST(HttpProxy, IgnoresProxySettingsInTheEnvironment) {
  // The decoy answers 200 like the real server, so a request routed through it would succeed and
  // be given away only by the body and the connection count.
  LocalHttpServer decoy(
      [](const ReceivedRequest&) { return http_response(200, "OK", {}, "decoy"); });
  LocalHttpServer server(
      [](const ReceivedRequest&) { return http_response(200, "OK", {}, "direct"); });
  // Set before the proxy is built, so the settings are in place both at construction and during
  // the request. The lower-case http_proxy is the spelling libcurl reads for http URLs.
  setenv("http_proxy", decoy.url().c_str(), 1);
  setenv("HTTPS_PROXY", decoy.url().c_str(), 1);
  setenv("ALL_PROXY", decoy.url().c_str(), 1);
  HttpProxy proxy(kOrigin);
  HttpOutcome o = fetch_now(proxy, get(server.url()));
  // Cleared before the first ASSERT, which returns from the test on failure and would leave the
  // variables set for later tests.
  unsetenv("http_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.response.body, "direct");
  EXPECT_EQ(decoy.connections(), 0);
}

TEST(HttpProxy, AnotherUsersListenerGetsNotAByteAndTheRequestFailsAsIfNothingListened) {
  if (!testing::can_play_another_user()) GTEST_SKIP() << "playing another user takes root";
  // The child process reports numbers that next() reads in order: first its port, then, after
  // finish(), the bytes it received and the connections it accepted.
  testing::AsNobody squatter(
      [](int report, int done) { testing::count_bytes_received(report, done); });
  const int port = squatter.next();
  ASSERT_GT(port, 0);
  HttpProxy proxy(kOrigin);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  // Carries both a header and a body, so that either one leaking would raise the byte count.
  HttpRequest post{"POST", url, {{"Authorization", "Bearer secret-token"}}, "{\"token\":\"t\"}"};
  HttpOutcome o = fetch_now(proxy, post);
  EXPECT_FALSE(o.ok);
  // The same words as for a port nothing listens on.
  EXPECT_TRUE(std::regex_match(
      o.error,
      std::regex("request to " + url + " failed: Failed to connect to 127\\.0\\.0\\.1 port " +
                 std::to_string(port) + " after [0-9]+ ms: Couldn't connect to server")))
      << o.error;
  // Must come before the last two reads, as the totals are reported only when the child is told to
  // end.
  squatter.finish();
  EXPECT_EQ(squatter.next(), 0) << "bytes the other user's program received";
  EXPECT_EQ(squatter.next(), 1) << "it was reached: the refusal came after the connection";
}

TEST(HttpProxy, ReportsAFailedConnection) {
  int port;
  {
    // Lives only to obtain a port: the server is gone at the end of the block, so the request
    // below finds no listener there.
    LocalHttpServer closed([](const ReceivedRequest&) { return std::string(); });
    port = closed.port();
  }
  HttpProxy proxy(kOrigin);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  HttpOutcome o = fetch_now(proxy, get(url));
  EXPECT_FALSE(o.ok);
  // rfind with position 0 is a "starts with" test; the remainder is the network library's own
  // wording.
  EXPECT_EQ(o.error.rfind("request to " + url + " failed: ", 0), 0u) << o.error;
}

}  // namespace
}  // namespace nubo
