/*
 * Serves MCP on one HTTP path. mount() registers the checks made on a request's head and the
 * routes; post() then vets headers, body and messages step by step before it either opens a
 * session through initialize() or answers requests in an existing one. answer() runs the requests
 * through the registry and writes notifications and responses as server-sent events, into one body
 * or a stream. Errors of the transport itself go out as plain JSON. Around every answer,
 * request_started() and request_done() keep the session from being forgotten.
 */
#include "mcp/streamable_http.h"

#include <algorithm>
#include <optional>

#include "mcp/sse.h"

namespace nubo::mcp {

namespace {

std::string lower(std::string s) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Strips an optional ":port" from a host (handles bracketed IPv6 literals).
std::string host_without_port(const std::string& host) {
  // "[::1]:8080" gives "[::1]"; anything but a numeric port after the bracket gives "", which
  // matches no loopback name.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return host;
    std::string rest = host.substr(close + 1);
    if (!rest.empty() &&
        (rest.front() != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos))
      return "";
    return host.substr(0, close + 1);
  }
  // "localhost:8080" gives "localhost", and "localhost:80a" gives "".
  auto colon = host.find(':');
  if (colon == std::string::npos) return host;
  if (host.find(':', colon + 1) != std::string::npos) return host;  // bare IPv6: no port to strip
  if (host.find_first_not_of("0123456789", colon + 1) != std::string::npos) return "";
  return host.substr(0, colon);
}

// The whole name is compared, so "localhost.example" does not pass, nor do other addresses in
// 127.x. IPv6 comes with or without brackets, as host_without_port() leaves it.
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

// Returns void so that the void handlers can refuse and leave in one `return send_json(...)`.
void send_json(http::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json");
}

}  // namespace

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
  // An origin is only scheme, host and port, so one with a path or user part is turned down.
  if (rest.find('/') != std::string::npos || rest.find('@') != std::string::npos) return false;
  return is_loopback_host(rest);
}

std::string plain_origin(const std::string& origin) {
  const std::string o = lower(origin);
  size_t start = 0;
  if (o.rfind("http://", 0) == 0)
    start = 7;
  else if (o.rfind("https://", 0) == 0)
    start = 8;
  else
    return "";
  const std::string rest = o.substr(start);
  if (rest.empty() || rest.find_first_of("/@?# ") != std::string::npos) return "";
  return o;
}

bool is_allowed_host(const std::string& host_header, const std::string& public_origin) {
  if (is_loopback_host(host_header)) return true;
  const std::string pub = plain_origin(public_origin);
  if (pub.empty() || host_header.empty()) return false;
  return lower(host_header) == pub.substr(pub.find("://") + 3);
}

bool is_allowed_origin(const std::string& origin, const std::string& public_origin) {
  if (is_loopback_origin(origin)) return true;
  const std::string pub = plain_origin(public_origin);
  // The test for an empty `pub` matters: plain_origin() also gives "" for a malformed origin, and
  // without a public origin the two would compare equal.
  return !pub.empty() && plain_origin(origin) == pub;
}

StreamableHttp::StreamableHttp(const Registry& registry, Sessions& sessions,
                               TransportOptions options)
    : registry_(registry), sessions_(sessions), options_(options) {}

// Only post() looks at this flag: new POSTs get 503, while answers under way are not cut off here
// and DELETE still works.
void StreamableHttp::close() { closed_ = true; }

// The route handlers capture `this`, so this object must outlive the server's use of them.
void StreamableHttp::mount(http::Server& http, const std::string& path) {
  http.set_max_body_bytes(options_.max_body_bytes);
  // Decided on the head alone: a refused client never gets to send its body.
  http.add_head_check([path, pub = options_.public_origin](
                          const http::Request& req) -> std::optional<http::Response> {
    http::Response res;
    // A page of a foreign site that resolved its own name to 127.0.0.1 still names that site in
    // Host: refuse it, whatever the route.
    if (!is_allowed_host(req.get_header_value("Host"), pub)) {
      send_json(res, 403,
                rpc_error(nullptr, error_code::kInvalidRequest,
                          "Forbidden: Host is not a loopback name"));
      return res;
    }
    // Unlike Host, Origin is checked only on this endpoint's path and only when sent, as clients
    // other than browsers may leave it out.
    if (req.path == path && req.has_header("Origin") &&
        !is_allowed_origin(req.get_header_value("Origin"), pub)) {
      send_json(res, 403,
                rpc_error(nullptr, error_code::kInvalidRequest,
                          "Forbidden: Origin is not a loopback origin"));
      return res;
    }
    return std::nullopt;
  });
  http.Post(path, [this](const http::Request& req, http::Response& res) { post(req, res); });
  http.Delete(path, [this](const http::Request& req, http::Response& res) { remove(req, res); });
  // The transport's own refusals (413 for an oversize body) come without a body; give the
  // endpoint's clients a JSON-RPC error they can read.
  http.set_error_body([path](const http::Request& req, http::Response& res) {
    // Errors on other paths keep the body they have.
    if (req.path != path) return;
    const std::string why = res.status == 413
                                ? "Payload Too Large: the request body exceeds the limit"
                                : std::string("HTTP ") + std::to_string(res.status);
    send_json(res, res.status, rpc_error(nullptr, error_code::kInvalidRequest, why));
  });
  http.Get(path, [](const http::Request&, http::Response& res) {
    // HTTP requires a 405 to name the methods that are allowed.
    res.set_header("Allow", "POST, DELETE");
    send_json(
        res, 405,
        rpc_error(nullptr, error_code::kInvalidRequest,
                  "Method Not Allowed: this server sends everything in the response to each POST"));
  });
}

// The checks run from cheap to costly: headers and size first, then parsing, then the session. No
// tool runs until all of them have passed.
void StreamableHttp::post(const http::Request& req, http::Response& res) {
  if (closed_)
    return send_json(res, 503,
                     rpc_error(nullptr, error_code::kInternalError, "server is shutting down"));
  const std::string accept = req.get_header_value("Accept");
  if (!accepts(accept, "application/json") || !accepts(accept, "text/event-stream"))
    return send_json(res, 406,
                     rpc_error(nullptr, error_code::kInvalidRequest,
                               "Not Acceptable: the client must accept both application/json and "
                               "text/event-stream"));
  const std::string content_type = lower(req.get_header_value("Content-Type"));
  // Only the start is compared, so "application/json; charset=utf-8" passes.
  if (content_type.rfind("application/json", 0) != 0)
    return send_json(res, 415,
                     rpc_error(nullptr, error_code::kInvalidRequest,
                               "Unsupported Media Type: the body must be application/json"));
  if (req.body.size() > options_.max_body_bytes)
    return send_json(res, 413,
                     rpc_error(nullptr, error_code::kInvalidRequest, "request body too large"));

  json body;
  try {
    body = parse_body(req.body, options_.max_json_depth);
  } catch (const RpcError& e) {
    // The id is null because a body that did not parse has none to give back.
    return send_json(res, 400, rpc_error(nullptr, e.code, e.what()));
  }

  // Done before the lookup below, so a session that expires in this sweep gets a 404 instead of
  // being revived by its late request.
  sessions_.forget_idle();

  const bool batch = body.is_array();
  std::vector<json> messages;
  if (batch) {
    if (body.empty())
      return send_json(res, 400, rpc_error(nullptr, error_code::kInvalidRequest, "empty batch"));
    messages.assign(std::make_move_iterator(body.begin()), std::make_move_iterator(body.end()));
  } else {
    messages.push_back(std::move(body));
  }
  // All messages are checked before any is run, so one invalid message refuses the whole batch
  // with none of it carried out.
  for (const auto& m : messages) {
    if (auto why = invalid_message(m)) {
      // The error carries the message's own id when that is usable, otherwise null.
      json id = m.is_object() && m.contains("id") && is_valid_id(m["id"]) ? m["id"] : json();
      return send_json(res, 400,
                       rpc_error(id, error_code::kInvalidRequest, "Invalid Request: " + *why));
    }
  }

  const bool has_initialize = std::any_of(messages.begin(), messages.end(), [](const json& m) {
    return m.contains("method") && m["method"] == "initialize";
  });
  if (has_initialize) {
    // `batch` tells the array form and not the count, so an array holding only initialize is
    // refused too.
    if (batch)
      return send_json(res, 400,
                       rpc_error(nullptr, error_code::kInvalidRequest,
                                 "initialize must not be part of a batch"));
    // Branches off before the session lookup, since a client sending initialize has no session id
    // yet.
    return initialize(messages.front(), res);
  }

  const std::string sid = req.get_header_value("mcp-session-id");
  if (sid.empty())
    return send_json(
        res, 400,
        rpc_error(nullptr, error_code::kNoSession,
                  "Bad Request: Mcp-Session-Id header is required; send initialize first"));
  std::shared_ptr<Session> session = sessions_.find(sid);
  // In MCP a 404 tells the client to start over with a new initialize, while the 400 above means
  // that it sent no id at all.
  if (!session)
    return send_json(res, 404,
                     rpc_error(nullptr, error_code::kUnknownSession, "Session not found"));

  // Revisions are dates written year first, so the string comparison below orders them by time: a
  // session on "2025-03-26" may still send batches, one on "2025-06-18" may not.
  const std::string negotiated = session->protocol_version();
  // The header may be missing; when sent, it must name a supported revision, though not
  // necessarily the negotiated one.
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

  std::vector<json> requests;
  for (auto& m : messages)
    if (is_request(m)) requests.push_back(std::move(m));
  // Notifications (initialized, cancelled) and responses need nothing from us.
  if (requests.empty()) {
    sessions_.used(*session);
    res.status = 202;
    return;
  }

  // Counted before either way of answering starts. The matching request_done() comes after
  // answer() in the direct case and from the last callback given to set_stream() in the other.
  sessions_.request_started(*session);
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  // One request that may wait is enough to stream the answers to the whole batch.
  const bool waits = std::any_of(requests.begin(), requests.end(),
                                 [this](const json& r) { return registry_.may_wait(r); });
  if (!waits) {
    // Answered here and now, in one body.
    std::string events;
    answer(*session, requests, [&events](std::string_view event) {
      events += event;
      // A string cannot hang up, so this sink always asks for more.
      return true;
    });
    sessions_.request_done(*session);
    res.set_content(std::move(events), "text/event-stream");
    return;
  }
  // The handlers run inside the stream's producer, so a handler that flushes sends its
  // notifications while it is still working.
  res.set_stream(
      "text/event-stream",
      [this, session, requests = std::move(requests)](const http::ChunkWriter& sink) {
        // The lambda owns the requests and shares the session, so both outlive post(), even if a
        // DELETE takes the session out of the table meanwhile.
        answer(*session, requests, sink);
      },
      [this, session] { sessions_.request_done(*session); });
}

void StreamableHttp::answer(Session& session, const std::vector<json>& requests,
                            const http::ChunkWriter& sink) const {
  // Turns false when the sink reports that the client is gone. Later writes are then skipped, but
  // the remaining requests are still dispatched.
  bool open = true;
  auto write = [&](const json& m) {
    if (!open) return;
    open = sink(sse_event(m));
  };
  // Once the client is gone, queued notifications stay for the session's next request.
  auto flush = [&] {
    // Has to come before take_notifications(), which empties the queue.
    if (!open) return;
    for (const auto& n : session.take_notifications()) write(n);
  };
  for (const auto& r : requests) {
    CallContext ctx(session, flush);
    json response = registry_.dispatch(r, ctx);
    // Flushed before the response is written: a tool that queues two notifications yields those
    // two events and then its response.
    flush();
    write(response);
  }
}

void StreamableHttp::initialize(const json& message, http::Response& res) {
  if (!is_request(message))
    return send_json(
        res, 400,
        rpc_error(nullptr, error_code::kInvalidRequest, "initialize must be a request with an id"));
  const json& id = message["id"];
  // A named object lets `params` bind by reference in both cases; a temporary here would force a
  // copy of the client's params.
  static const json kNoParams = json::object();
  const auto given = message.find("params");
  const json& params = given != message.end() ? *given : kNoParams;
  if (!params.is_object() || !params.contains("protocolVersion") ||
      !params["protocolVersion"].is_string())
    return send_json(res, 400,
                     rpc_error(id, error_code::kInvalidParams,
                               "initialize needs params.protocolVersion (a string)"));
  // This may differ from what the client asked for; the session and the result below both use the
  // negotiated one.
  const std::string revision = negotiate_revision(params["protocolVersion"]);
  const auto client = params.find("clientInfo");
  auto session = sessions_.create(revision, client != params.end() ? *client : json());
  // Null means that the table is full and none of its sessions may be evicted.
  if (!session)
    return send_json(
        res, 503, rpc_error(id, error_code::kInternalError, "too many sessions; try again later"));
  res.status = 200;
  // The client learns its session id only from this header and must send it with each later POST
  // and DELETE.
  res.set_header("mcp-session-id", session->id());
  res.set_header("Cache-Control", "no-cache");
  res.set_content(sse_event(rpc_result(id, registry_.initialize_result(revision))),
                  "text/event-stream");
}

void StreamableHttp::remove(const http::Request& req, http::Response& res) {
  const std::string sid = req.get_header_value("mcp-session-id");
  if (sid.empty())
    return send_json(res, 400,
                     rpc_error(nullptr, error_code::kNoSession,
                               "Bad Request: Mcp-Session-Id header is required"));
  // end() looks up and removes in one step, so a repeated DELETE gets the 404.
  if (!sessions_.end(sid))
    return send_json(res, 404,
                     rpc_error(nullptr, error_code::kUnknownSession, "Session not found"));
  res.status = 204;
}

}  // namespace nubo::mcp
