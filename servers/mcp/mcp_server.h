// A Model Context Protocol server, shared by the local pet service and the companion server: the
// layers of mcp/ put together. The registry (registry.h) answers requests, the session table
// (session.h) keeps the sessions and their rules, and the Streamable HTTP transport
// (streamable_http.h) carries messages to and from an HTTP server, with the Host/Origin guard.
// A server registers its tools and resources here, mounts the endpoint and binds.
//
// Threads: register and mount from the owner thread before serving; the rest from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/http_server.h"
#include "common/process.h"
#include "mcp/jsonrpc.h"
#include "mcp/registry.h"
#include "mcp/session.h"
#include "mcp/streamable_http.h"

namespace nubo::mcp {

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
  std::string public_origin;  // see TransportOptions: a proxy's origin the guard accepts too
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

  // Installs the MCP endpoint at `path` on `http`, with the Host/Origin guard and the body cap
  // (StreamableHttp::mount). Call before binding.
  void mount(http::Server& http, const std::string& path = "/mcp");

  // Queues notifications/resources/updated {uri} for every live session for which `which`
  // answers true.
  void resource_updated(const std::string& uri, const std::function<bool(Session&)>& which);

  // Calls `fn` for every live session (under no lock of the server's that `fn` could deadlock on).
  void for_each_session(const std::function<void(Session&)>& fn);

  // Called (outside the server's locks) when a session ends by DELETE, expiry or shutdown.
  void on_session_end(std::function<void(Session&)> fn);
  // Called (outside the server's locks) when initialize made a new session.
  void on_session_start(std::function<void(Session&)> fn);

  size_t session_count() const;

  // Ends every session; later requests are answered 503.
  void shutdown();

 private:
  Registry registry_;
  Sessions sessions_;
  StreamableHttp transport_;
};

// Binds `http` to 127.0.0.1:`port` (0 picks a free port). Answers the bound port, or -1 when the
// port cannot be had (in use, no permission), the reason in `*why` when given. Call after
// Server::mount().
int bind_loopback(http::Server& http, int port, std::error_code* why = nullptr);

// Shared with everything else the servers run; kept under these names for the tool code.
using common::random_hex;
using common::stop_on_signals;

}  // namespace nubo::mcp
