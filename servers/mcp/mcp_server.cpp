/*
 * Wires the registry, the session table and the HTTP transport into one server object and forwards
 * calls to whichever of them owns the work. Options are split on construction: session rules go to
 * the table, body and origin rules to the transport.
 */
#include "mcp/mcp_server.h"

namespace nubo::mcp {

namespace {

SessionLimits session_limits(const Options& o) {
  SessionLimits limits;
  limits.max_sessions = o.max_sessions;
  limits.idle_timeout = o.session_idle_timeout;
  limits.max_client_info_chars = o.max_client_info_chars;
  limits.max_queued_notifications = o.max_queued_notifications;
  return limits;
}

}  // namespace

// The transport is built from the other two members, so the class must keep declaring it after
// them.
Server::Server(ServerInfo info, Options options)
    : registry_(std::move(info)),
      sessions_(session_limits(options)),
      transport_(registry_, sessions_,
                 {options.max_body_bytes, options.max_json_depth, options.public_origin}) {}

Server::~Server() = default;

void Server::add_tool(Tool tool) { registry_.add_tool(std::move(tool)); }
void Server::add_resource(Resource resource) { registry_.add_resource(std::move(resource)); }

void Server::mount(http::Server& http, const std::string& path) { transport_.mount(http, path); }

void Server::resource_updated(const std::string& uri, const std::function<bool(Session&)>& which) {
  sessions_.for_each([&](Session& s) {
    if (which(s)) s.notify("notifications/resources/updated", {{"uri", uri}});
  });
}

void Server::for_each_session(const std::function<void(Session&)>& fn) { sessions_.for_each(fn); }

void Server::on_session_end(std::function<void(Session&)> fn) { sessions_.on_end(std::move(fn)); }

void Server::on_session_start(std::function<void(Session&)> fn) {
  sessions_.on_start(std::move(fn));
}

size_t Server::session_count() const { return sessions_.size(); }

// The transport closes first, so that no late initialize can add a session once end_all has run.
void Server::shutdown() {
  transport_.close();
  sessions_.end_all();
}

int bind_loopback(http::Server& http, int port, std::error_code* why) {
  return http.bind_loopback(port, why);
}

}  // namespace nubo::mcp
