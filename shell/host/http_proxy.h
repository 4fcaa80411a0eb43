// The HTTP request proxy that the pages' service sessions use instead of the web view's own
// network stack. It reaches exactly two kinds of destination:
//   - the pet service: https, the host of the compiled-in service origin, on that origin's port
//     (443 unless the origin names another one);
//   - a local companion server: plain http to 127.0.0.1 (in any spelling the URL parser reads as
//     that address: 127.1, 2130706433, ...), any port, and only when the listener there is this
//     user's: another account's program on a loopback port gets not one byte, and the request
//     fails as if nothing listened there.
// Every other URL is refused before anything touches the network, and so is a request that sets
// its own Host or Origin header. Redirects are never followed
// (a 3xx comes back as it is), so no answer can lead a request out of that scope; proxy settings
// in the environment are ignored, there are no cookies, and response bodies are capped.
//
// All network work happens on the proxy's own thread (one libcurl multi handle); callers are
// never blocked. Each request carries a caller-chosen key by which it can be cancelled.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace nubo {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;  // raw bytes
};

struct HttpResponse {
  long status = 0;
  std::string status_text;  // the reason phrase; empty over HTTP/2
  std::string url;          // the URL that answered (no redirects are followed, so the asked one)
  HeaderList headers;       // of the final response, names as the server wrote them
  std::string body;         // raw bytes
};

struct HttpOutcome {
  bool ok = false;
  HttpResponse response;  // when ok
  std::string error;      // when not ok

  static HttpOutcome failure(std::string text) { return {false, {}, std::move(text)}; }
};

// Called exactly once per request: on the proxy's thread, or at once on the caller's thread when
// the request is refused before it is queued.
using HttpDone = std::function<void(HttpOutcome)>;

// Which URLs the proxy may reach, decided from the service origin alone.
class ProxyScope {
 public:
  explicit ProxyScope(std::string_view service_origin);

  // Why `url` is out of scope, or nothing when the proxy may request it.
  std::optional<std::string> refusal(std::string_view url) const;

 private:
  std::string service_host_;  // lower case; empty when the origin is not https
  long service_port_ = 443;
};

class HttpProxy {
 public:
  struct Options {
    std::size_t max_body_bytes = 16u << 20;
    long connect_timeout_ms = 10'000;
    // Generous: the pages give up on a request after 60 s and cancel it; this only bounds a
    // request nobody cancels.
    long total_timeout_ms = 300'000;
  };

  HttpProxy(std::string_view service_origin, Options options);
  explicit HttpProxy(std::string_view service_origin) : HttpProxy(service_origin, Options{}) {}
  // Rejects every open request ("shutting down") and stops the thread.
  ~HttpProxy();

  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  // Starts a request. Refusals (URL out of scope, bad method or header, key already in use)
  // call `done` at once; everything else completes on the proxy's thread.
  void fetch(std::string key, HttpRequest request, HttpDone done);

  // Ends the open request with this key: its `done` gets the error "request cancelled". Unknown
  // or finished keys are ignored.
  void cancel(const std::string& key);
  // The same for every open request whose key starts with `prefix`.
  void cancel_prefix(const std::string& prefix);

  const ProxyScope& scope() const { return scope_; }

 private:
  struct Transfer;
  void run();
  void finish(Transfer* t, HttpOutcome outcome);

  ProxyScope scope_;
  Options options_;
  void* multi_ = nullptr;  // CURLM*

  std::mutex mutex_;
  bool stopping_ = false;
  std::set<std::string> keys_in_use_;                // queued or running
  std::vector<std::unique_ptr<Transfer>> incoming_;  // queued for the thread
  std::vector<std::string> cancels_;                 // keys to cancel
  std::thread thread_;
};

}  // namespace nubo
