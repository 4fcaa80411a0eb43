// For tests of MCP servers: a minimal client speaking plain HTTP to an endpoint on loopback.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>
#include <vector>

#include "mcp/mcp_server.h"
#include "mcp/sse.h"

namespace nubo::mcp::testing {

// An HTTP server on a free loopback port, served on a thread of its own until destroyed.
class Served {
 public:
  Served() = default;
  ~Served() { stop(); }
  http::Server& http() { return http_; }
  // Binds and starts serving; answers the port.
  int start() {
    port_ = http_.bind_loopback(0);
    if (port_ > 0) thread_ = std::thread([this] { http_.run(); });
    return port_;
  }
  void stop() {
    http_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  http::Server http_;
  std::thread thread_;
  int port_ = 0;
};

class RawClient {
 public:
  explicit RawClient(int port) : port_(port) {}

  httplib::Result post(const json& body, const std::string& session = "") const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    httplib::Headers h = {{"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) h.emplace("mcp-session-id", session);
    return c.Post("/mcp", h, body.dump(), "application/json");
  }

  // A new session's id.
  std::string initialize() const {
    auto r = post({{"jsonrpc", "2.0"},
                   {"id", 0},
                   {"method", "initialize"},
                   {"params", {{"protocolVersion", "2025-11-25"}}}});
    return r && r->status == 200 ? r->get_header_value("mcp-session-id") : "";
  }

  // The messages of a tools/call on `session`, in the order they were sent.
  std::vector<json> call(const std::string& session, const std::string& tool, const json& args,
                         int id = 1) const {
    auto r = post({{"jsonrpc", "2.0"},
                   {"id", id},
                   {"method", "tools/call"},
                   {"params", {{"name", tool}, {"arguments", args}}}},
                  session);
    return r ? events(r->body) : std::vector<json>{};
  }

  // The JSON-RPC messages of an event-stream body.
  static std::vector<json> events(const std::string& body) {
    std::vector<json> out;
    for (const auto& data : sse_data(body)) out.push_back(json::parse(data));
    return out;
  }

 private:
  int port_;
};

}  // namespace nubo::mcp::testing
