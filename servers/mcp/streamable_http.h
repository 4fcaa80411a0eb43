// MCP's Streamable HTTP transport on the servers' HTTP server, made for the pages' client (it
// reads whole response bodies and keeps no standing stream open). At one endpoint path:
//   - POST carries JSON-RPC messages. initialize makes a session, whose id goes back in
//     Mcp-Session-Id and must come with every later message; a POST carrying requests is answered
//     with a server-sent event stream that carries, before each response, every notification
//     queued for the session, and then ends; a POST carrying only notifications or responses is
//     answered 202 with no body;
//   - GET is answered 405, so nothing is ever held back for a stream nobody opens;
//   - DELETE ends the session.
// A notification raised while a request of its session is being answered goes out in that
// request's stream; otherwise it waits for the session's next request.
// Guarding against other sites, decided on the request head before any body is read: every route
// of the HTTP server accepts only loopback Host names (against DNS rebinding), and the endpoint
// only loopback Origins.
//
// Threads: construct and mount() before the HTTP server runs; close() from any thread. Requests
// are answered on the HTTP server's network threads, except those that call a tool that may wait,
// which are answered from a worker as a stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "mcp/jsonrpc.h"
#include "mcp/registry.h"
#include "mcp/session.h"

namespace nubo::mcp {

struct TransportOptions {
  size_t max_body_bytes = 1 << 20;  // larger bodies are answered 413
  size_t max_json_depth = 64;       // deeper bodies are a parse error
  // The origin a reverse proxy on this machine serves the server at ("https://pets.example"):
  // its host is accepted in Host and the origin itself in Origin, besides the loopback ones.
  // Empty: loopback only.
  std::string public_origin;
};

class StreamableHttp {
 public:
  // `registry` answers the requests and `sessions` keeps the sessions; both must outlive this.
  StreamableHttp(const Registry& registry, Sessions& sessions, TransportOptions options = {});
  StreamableHttp(const StreamableHttp&) = delete;
  StreamableHttp& operator=(const StreamableHttp&) = delete;

  // Installs the endpoint (POST, GET, DELETE at `path`) and, as a head check of `http`, the
  // Host/Origin guard; sets `http`'s body cap, and gives the HTTP server's own bodiless refusals
  // at `path` (413, 404) a JSON-RPC error body. Call before binding; this must outlive `http`'s
  // serving.
  void mount(http::Server& http, const std::string& path);

  // Later messages are answered 503: the server is shutting down.
  void close();

 private:
  void post(const http::Request& req, http::Response& res);
  void initialize(const json& message, http::Response& res);
  void remove(const http::Request& req, http::Response& res);
  void answer(Session& session, const std::vector<json>& requests,
              const http::ChunkWriter& sink) const;

  const Registry& registry_;
  Sessions& sessions_;
  const TransportOptions options_;
  std::atomic<bool> closed_{false};
};

// True when a Host header value (with or without a port) names the loopback interface:
// "127.0.0.1", "localhost", "[::1]".
bool is_loopback_host(const std::string& host_header);
// True when an Origin header value is http(s)://<loopback host>[:port]. No Origin at all (a
// non-browser client) is accepted by the transport before this is asked.
bool is_loopback_origin(const std::string& origin);
// The guard's two rules with a proxy's public origin (may be empty) accepted too.
bool is_allowed_host(const std::string& host_header, const std::string& public_origin);
bool is_allowed_origin(const std::string& origin, const std::string& public_origin);
// "http(s)://host[:port]" with nothing after it: answers the origin lower-cased, or "" when it
// is not one.
std::string plain_origin(const std::string& origin);

}  // namespace nubo::mcp
