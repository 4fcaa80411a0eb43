// A Model Context Protocol server over Streamable HTTP, shared by the local pet service and the
// companion server.
//
// Transport choices, made for the pages' client (it reads whole response bodies and keeps no
// standing stream open):
//   - a POST carrying a request is answered with a server-sent event stream that carries every
//     notification queued for the session, then the response, and then ends;
//   - a POST carrying only notifications or responses is answered 202 with no body;
//   - GET is answered 405, so nothing is ever held back for a stream nobody opens;
//   - DELETE ends the session.
// Notifications are queued per session. A notification raised while a request of that session is
// being answered goes out in that request's stream; otherwise it waits for the session's next one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_server.h"
#include "common/process.h"
#include "mcp/jsonrpc.h"
#include "mcp/registry.h"

namespace nubo::mcp {

// The revision this server speaks, and every revision it accepts from a client (newest first).
inline constexpr const char* kLatestRevision = "2025-11-25";
const std::vector<std::string>& supported_revisions();

struct Options {
  size_t max_body_bytes = 1 << 20;                     // larger bodies are answered 413
  size_t max_json_depth = 64;                          // deeper bodies are a parse error
  size_t max_client_info_chars = 256;                  // kept of a client's name and version
  std::chrono::seconds session_idle_timeout{30 * 60};  // idle sessions are forgotten after this
  // At the cap, the longest-idle session that holds no values of the application (so never one
  // that signed in or subscribed) makes room; when every session holds some, initialize is
  // answered 503 until one ends.
  size_t max_sessions = 4096;
  size_t max_queued_notifications = 256;  // per session; the oldest are dropped
};

class Server {
 public:
  Server(ServerInfo info, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Register before mount(); the lists are fixed once requests arrive.
  void add_tool(Tool tool);
  void add_resource(Resource resource);

  // Installs the MCP endpoint (POST, GET, DELETE at `path`) and, as `http`'s head check, the
  // Host/Origin check: every route accepts only loopback Host names (against DNS rebinding) and
  // `path` only loopback Origins, both decided before any body is read. Sets `http`'s body cap,
  // and gives the server's own bodiless refusals at `path` (413, 404) a JSON-RPC error body.
  // Call before binding.
  void mount(http::Server& http, const std::string& path = "/mcp");

  // Queues notifications/resources/updated {uri} for every live session for which `which`
  // answers true.
  void resource_updated(const std::string& uri, const std::function<bool(Session&)>& which);

  // Calls `fn` for every live session (under no lock of the server's that `fn` could deadlock on).
  void for_each_session(const std::function<void(Session&)>& fn);

  // Called (outside the server's locks) when a session ends by DELETE, expiry or shutdown.
  void on_session_end(std::function<void(Session&)> fn);

  size_t session_count() const;

  // Ends every session; later requests are answered 503.
  void shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True when a Host header value (with or without a port) names the loopback interface:
// "127.0.0.1", "localhost", "[::1]".
bool is_loopback_host(const std::string& host_header);
// True when an Origin header value is http(s)://<loopback host>[:port]. No Origin at all (a
// non-browser client) is accepted by the server before this is asked.
bool is_loopback_origin(const std::string& origin);

// Binds `http` to 127.0.0.1:`port` (0 picks a free port). Answers the bound port, or -1 when the
// port cannot be had (in use, no permission). Call after Server::mount().
int bind_loopback(http::Server& http, int port);

// Shared with everything else the servers run; kept under these names for the tool code.
using common::random_hex;
using common::stop_on_signals;

}  // namespace nubo::mcp
