#include "mcp/mcp_server.h"

#include "mcp/sse.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

namespace nubo::mcp {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Strips an optional ":port" from a host (handles bracketed IPv6 literals).
std::string host_without_port(const std::string& host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return host;
    std::string rest = host.substr(close + 1);
    if (!rest.empty() &&
        (rest.front() != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos))
      return "";
    return host.substr(0, close + 1);
  }
  auto colon = host.find(':');
  if (colon == std::string::npos) return host;
  if (host.find(':', colon + 1) != std::string::npos) return host;  // bare IPv6: no port to strip
  if (host.find_first_not_of("0123456789", colon + 1) != std::string::npos) return "";
  return host.substr(0, colon);
}

bool is_loopback_name(const std::string& name) {
  const std::string n = lower(name);
  return n == "127.0.0.1" || n == "localhost" || n == "[::1]" || n == "::1";
}

bool accepts(const std::string& accept, const std::string& type) {
  const std::string a = lower(accept);
  const std::string major = type.substr(0, type.find('/'));
  return a.find(type) != std::string::npos || a.find(major + "/*") != std::string::npos ||
         a.find("*/*") != std::string::npos;
}

void send_json(http::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json");
}

// A text of at most `max` bytes, cut on a UTF-8 character boundary.
std::string capped(const json& v, size_t max) {
  if (!v.is_string()) return "";
  std::string s = v.get<std::string>();
  if (s.size() <= max) return s;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace

const std::vector<std::string>& supported_revisions() {
  static const std::vector<std::string> revisions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                     "2024-11-05", "2024-10-07"};
  return revisions;
}

bool is_loopback_host(const std::string& host_header) {
  return is_loopback_name(host_without_port(host_header));
}

bool is_loopback_origin(const std::string& origin) {
  std::string rest;
  const std::string o = lower(origin);
  if (o.rfind("http://", 0) == 0)
    rest = origin.substr(7);
  else if (o.rfind("https://", 0) == 0)
    rest = origin.substr(8);
  else
    return false;
  if (rest.find('/') != std::string::npos || rest.find('@') != std::string::npos) return false;
  return is_loopback_host(rest);
}

// ---------------------------------------------------------------------------------------------
// Session

struct Session::Impl {
  mutable std::mutex mu;
  std::string protocol_version = kLatestRevision;
  json client_info = json::object();
  std::map<std::string, json> data;
  std::deque<json> queue;
  size_t max_queue = 256;
  Clock::time_point last_used = Clock::now();
  int active_requests = 0;

  std::vector<json> take_queue() {
    std::lock_guard lock(mu);
    std::vector<json> out(queue.begin(), queue.end());
    queue.clear();
    return out;
  }
};

Session::Session(std::string id) : id_(std::move(id)), impl_(std::make_unique<Impl>()) {}
Session::~Session() = default;

std::string Session::protocol_version() const {
  std::lock_guard lock(impl_->mu);
  return impl_->protocol_version;
}

json Session::client_info() const {
  std::lock_guard lock(impl_->mu);
  return impl_->client_info;
}

json Session::get(const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->data.find(key);
  return it == impl_->data.end() ? json() : it->second;
}

void Session::set(const std::string& key, json value) {
  std::lock_guard lock(impl_->mu);
  impl_->data[key] = std::move(value);
}

void Session::erase(const std::string& key) {
  std::lock_guard lock(impl_->mu);
  impl_->data.erase(key);
}

void Session::notify(const std::string& method, json params) {
  json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  std::lock_guard lock(impl_->mu);
  if (std::find(impl_->queue.begin(), impl_->queue.end(), message) != impl_->queue.end()) return;
  impl_->queue.push_back(std::move(message));
  while (impl_->queue.size() > impl_->max_queue) impl_->queue.pop_front();
}

// ---------------------------------------------------------------------------------------------
// Server

struct Server::Impl {
  Options options;
  Registry registry;
  std::atomic<bool> stopped{false};

  mutable std::mutex mu;  // guards sessions, last_sweep and end_handlers
  std::map<std::string, std::shared_ptr<Session>> sessions;
  Clock::time_point last_sweep = Clock::now();
  std::vector<std::function<void(Session&)>> end_handlers;

  void ended(const std::vector<std::shared_ptr<Session>>& gone) {
    if (gone.empty()) return;
    std::vector<std::function<void(Session&)>> handlers;
    {
      std::lock_guard lock(mu);
      handlers = end_handlers;
    }
    for (const auto& s : gone)
      for (const auto& h : handlers) h(*s);
  }

  // Forgets sessions idle for longer than the timeout; at most once a minute.
  void sweep() {
    std::vector<std::shared_ptr<Session>> gone;
    {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      if (now - last_sweep < std::chrono::seconds(60) &&
          options.session_idle_timeout >= std::chrono::seconds(60))
        return;
      last_sweep = now;
      for (auto it = sessions.begin(); it != sessions.end();) {
        std::lock_guard slock(it->second->impl_->mu);
        if (it->second->impl_->active_requests == 0 &&
            now - it->second->impl_->last_used > options.session_idle_timeout) {
          gone.push_back(it->second);
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
    }
    ended(gone);
  }

  std::shared_ptr<Session> create_session(const std::string& revision, json client_info) {
    auto session = std::make_shared<Session>(random_hex(32));
    session->impl_->protocol_version = revision;
    session->impl_->client_info = std::move(client_info);
    session->impl_->max_queue = options.max_queued_notifications;
    std::vector<std::shared_ptr<Session>> gone;
    {
      std::lock_guard lock(mu);
      if (sessions.size() >= options.max_sessions) {
        // Make room by forgetting the session that has been idle longest.
        auto oldest = sessions.end();
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
          std::lock_guard slock(it->second->impl_->mu);
          // A session that signed in or subscribed is never pushed out by newcomers.
          if (it->second->impl_->active_requests != 0 || !it->second->impl_->data.empty()) continue;
          if (oldest == sessions.end() ||
              it->second->impl_->last_used < oldest->second->impl_->last_used)
            oldest = it;
        }
        if (oldest == sessions.end()) return nullptr;
        gone.push_back(oldest->second);
        sessions.erase(oldest);
      }
      sessions[session->id()] = session;
    }
    ended(gone);
    return session;
  }

  std::shared_ptr<Session> lookup(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return nullptr;
    return it->second;
  }

  // --- protocol -------------------------------------------------------------------------------

  void handle_post(const http::Request& req, http::Response& res) {
    if (stopped)
      return send_json(res, 503,
                       rpc_error(nullptr, error_code::kInternalError, "server is shutting down"));
    const std::string accept = req.get_header_value("Accept");
    if (!accepts(accept, "application/json") || !accepts(accept, "text/event-stream"))
      return send_json(res, 406,
                       rpc_error(nullptr, error_code::kInvalidRequest,
                                 "Not Acceptable: the client must accept both application/json and "
                                 "text/event-stream"));
    const std::string content_type = lower(req.get_header_value("Content-Type"));
    if (content_type.rfind("application/json", 0) != 0)
      return send_json(res, 415,
                       rpc_error(nullptr, error_code::kInvalidRequest,
                                 "Unsupported Media Type: the body must be application/json"));
    if (req.body.size() > options.max_body_bytes)
      return send_json(res, 413,
                       rpc_error(nullptr, error_code::kInvalidRequest, "request body too large"));

    json body;
    try {
      body = parse_body(req.body, options.max_json_depth);
    } catch (const RpcError& e) {
      return send_json(res, 400, rpc_error(nullptr, e.code, e.what()));
    }

    sweep();

    const bool batch = body.is_array();
    std::vector<json> messages;
    if (batch) {
      if (body.empty())
        return send_json(res, 400, rpc_error(nullptr, error_code::kInvalidRequest, "empty batch"));
      messages.assign(std::make_move_iterator(body.begin()), std::make_move_iterator(body.end()));
    } else {
      messages.push_back(std::move(body));
    }
    for (const auto& m : messages) {
      if (auto why = invalid_message(m)) {
        json id = m.is_object() && m.contains("id") && is_valid_id(m["id"]) ? m["id"] : json();
        return send_json(res, 400,
                         rpc_error(id, error_code::kInvalidRequest, "Invalid Request: " + *why));
      }
    }

    const bool has_initialize = std::any_of(messages.begin(), messages.end(), [](const json& m) {
      return m.contains("method") && m["method"] == "initialize";
    });
    if (has_initialize) {
      if (batch)
        return send_json(res, 400,
                         rpc_error(nullptr, error_code::kInvalidRequest,
                                   "initialize must not be part of a batch"));
      return handle_initialize(messages.front(), res);
    }

    const std::string sid = req.get_header_value("mcp-session-id");
    if (sid.empty())
      return send_json(
          res, 400,
          rpc_error(nullptr, error_code::kNoSession,
                    "Bad Request: Mcp-Session-Id header is required; send initialize first"));
    std::shared_ptr<Session> session = lookup(sid);
    if (!session)
      return send_json(res, 404,
                       rpc_error(nullptr, error_code::kUnknownSession, "Session not found"));

    const std::string negotiated = session->protocol_version();
    if (req.has_header("mcp-protocol-version")) {
      const std::string v = req.get_header_value("mcp-protocol-version");
      const auto& all = supported_revisions();
      if (std::find(all.begin(), all.end(), v) == all.end())
        return send_json(res, 400,
                         rpc_error(nullptr, error_code::kInvalidRequest,
                                   "Bad Request: unsupported protocol version " + v +
                                       " (supported: " + dump(all) + ")"));
    }
    // Batching left the protocol with 2025-06-18.
    if (batch && negotiated >= "2025-06-18")
      return send_json(res, 400,
                       rpc_error(nullptr, error_code::kInvalidRequest,
                                 "batches are not supported in protocol revision " + negotiated));

    {
      std::lock_guard lock(session->impl_->mu);
      session->impl_->last_used = Clock::now();
    }

    std::vector<json> requests;
    for (auto& m : messages)
      if (is_request(m)) requests.push_back(std::move(m));
    // Notifications (initialized, cancelled) and responses need nothing from us.
    if (requests.empty()) {
      res.status = 202;
      return;
    }

    {
      std::lock_guard lock(session->impl_->mu);
      ++session->impl_->active_requests;
    }
    auto done = [session] {
      std::lock_guard lock(session->impl_->mu);
      --session->impl_->active_requests;
      session->impl_->last_used = Clock::now();
    };
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    const bool waits = std::any_of(requests.begin(), requests.end(),
                                   [this](const json& r) { return registry.may_wait(r); });
    if (!waits) {
      // Answered here and now, in one body.
      std::string body;
      answer(*session, requests, [&body](std::string_view event) {
        body += event;
        return true;
      });
      done();
      res.set_content(std::move(body), "text/event-stream");
      return;
    }
    // The handlers run inside the stream's producer, so a handler that flushes sends its
    // notifications while it is still working.
    res.set_stream(
        "text/event-stream",
        [this, session, requests = std::move(requests)](const http::ChunkWriter& sink) {
          answer(*session, requests, sink);
        },
        std::move(done));
  }

  // Answers `requests` of `session` as events written to `sink`: each response preceded by the
  // notifications queued for the session until then.
  void answer(Session& session, const std::vector<json>& requests, const http::ChunkWriter& sink) {
    bool open = true;
    auto write = [&](const json& m) {
      if (!open) return;
      open = sink(sse_event(m));
    };
    // Once the client is gone, queued notifications stay for the session's next request.
    auto flush = [&] {
      if (!open) return;
      for (const auto& n : session.impl_->take_queue()) write(n);
    };
    for (const auto& r : requests) {
      CallContext ctx(session, flush);
      json response = registry.dispatch(r, ctx);
      flush();
      write(response);
    }
  }

  void handle_initialize(const json& m, http::Response& res) {
    if (!is_request(m))
      return send_json(res, 400,
                       rpc_error(nullptr, error_code::kInvalidRequest,
                                 "initialize must be a request with an id"));
    const json& id = m["id"];
    const json params = m.value("params", json::object());
    if (!params.is_object() || !params.contains("protocolVersion") ||
        !params["protocolVersion"].is_string())
      return send_json(res, 400,
                       rpc_error(id, error_code::kInvalidParams,
                                 "initialize needs params.protocolVersion (a string)"));
    const std::string asked = params["protocolVersion"];
    const auto& all = supported_revisions();
    const std::string revision =
        std::find(all.begin(), all.end(), asked) != all.end() ? asked : kLatestRevision;
    // Only what a session needs: a client could send megabytes here, once per session.
    json client_info = json::object();
    if (params.contains("clientInfo") && params["clientInfo"].is_object()) {
      const json& given = params["clientInfo"];
      client_info["name"] = capped(given.value("name", json()), options.max_client_info_chars);
      client_info["version"] =
          capped(given.value("version", json()), options.max_client_info_chars);
    }
    auto session = create_session(revision, std::move(client_info));
    if (!session)
      return send_json(
          res, 503,
          rpc_error(id, error_code::kInternalError, "too many sessions; try again later"));
    res.status = 200;
    res.set_header("mcp-session-id", session->id());
    res.set_header("Cache-Control", "no-cache");
    res.set_content(sse_event(rpc_result(id, registry.initialize_result(revision))),
                    "text/event-stream");
  }

  void handle_delete(const http::Request& req, http::Response& res) {
    const std::string sid = req.get_header_value("mcp-session-id");
    if (sid.empty())
      return send_json(res, 400,
                       rpc_error(nullptr, error_code::kNoSession,
                                 "Bad Request: Mcp-Session-Id header is required"));
    std::shared_ptr<Session> gone;
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(sid);
      if (it != sessions.end()) {
        gone = it->second;
        sessions.erase(it);
      }
    }
    if (!gone)
      return send_json(res, 404,
                       rpc_error(nullptr, error_code::kUnknownSession, "Session not found"));
    ended({gone});
    res.status = 204;
  }
};

Server::Server(ServerInfo info, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->registry.set_info(std::move(info));
  impl_->options = options;
}

Server::~Server() = default;

void Server::add_tool(Tool tool) { impl_->registry.add_tool(std::move(tool)); }
void Server::add_resource(Resource resource) { impl_->registry.add_resource(std::move(resource)); }

void Server::mount(http::Server& http, const std::string& path) {
  Impl* impl = impl_.get();
  http.set_max_body_bytes(impl->options.max_body_bytes);
  // Decided on the head alone: a refused client never gets to send its body.
  http.set_head_check([path](const http::Request& req) -> std::optional<http::Response> {
    http::Response res;
    // A page of a foreign site that resolved its own name to 127.0.0.1 still names that site in
    // Host: refuse it, whatever the route.
    if (!is_loopback_host(req.get_header_value("Host"))) {
      send_json(res, 403,
                rpc_error(nullptr, error_code::kInvalidRequest,
                          "Forbidden: Host is not a loopback name"));
      return res;
    }
    if (req.path == path && req.has_header("Origin") &&
        !is_loopback_origin(req.get_header_value("Origin"))) {
      send_json(res, 403,
                rpc_error(nullptr, error_code::kInvalidRequest,
                          "Forbidden: Origin is not a loopback origin"));
      return res;
    }
    return std::nullopt;
  });
  http.Post(path,
            [impl](const http::Request& req, http::Response& res) { impl->handle_post(req, res); });
  http.Delete(path, [impl](const http::Request& req, http::Response& res) {
    impl->handle_delete(req, res);
  });
  // The transport's own refusals (413 for an oversize body) come without a body; give the
  // endpoint's clients a JSON-RPC error they can read.
  http.set_error_body([path](const http::Request& req, http::Response& res) {
    if (req.path != path) return;
    const std::string why = res.status == 413
                                ? "Payload Too Large: the request body exceeds the limit"
                                : std::string("HTTP ") + std::to_string(res.status);
    send_json(res, res.status, rpc_error(nullptr, error_code::kInvalidRequest, why));
  });
  http.Get(path, [](const http::Request&, http::Response& res) {
    res.set_header("Allow", "POST, DELETE");
    send_json(
        res, 405,
        rpc_error(nullptr, error_code::kInvalidRequest,
                  "Method Not Allowed: this server sends everything in the response to each POST"));
  });
}

void Server::resource_updated(const std::string& uri, const std::function<bool(Session&)>& which) {
  for_each_session([&](Session& s) {
    if (which(s)) s.notify("notifications/resources/updated", {{"uri", uri}});
  });
}

void Server::for_each_session(const std::function<void(Session&)>& fn) {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [id, s] : impl_->sessions) all.push_back(s);
  }
  for (const auto& s : all) fn(*s);
}

void Server::on_session_end(std::function<void(Session&)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->end_handlers.push_back(std::move(fn));
}

size_t Server::session_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

void Server::shutdown() {
  impl_->stopped = true;
  std::vector<std::shared_ptr<Session>> gone;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, s] : impl_->sessions) gone.push_back(s);
    impl_->sessions.clear();
  }
  impl_->ended(gone);
}

int bind_loopback(http::Server& http, int port) { return http.bind_loopback(port); }

}  // namespace nubo::mcp
