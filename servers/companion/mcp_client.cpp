/*
 * Talks JSON-RPC to an MCP endpoint over blocking HTTP POSTs. Calls go through request(), which
 * numbers them, and post(), which sends them, finds the reply with the same id and unwraps its
 * result. open() comes first: it leaves behind the session id and protocol revision that post()
 * then repeats as headers, and close() gives the session up. HTTP failures, refusals and missing
 * answers surface as ClientError.
 */
#include "companion/mcp_client.h"

#include <httplib.h>

#include "mcp/mcp_server.h"
#include "mcp/sse.h"
#include "nubo/version.h"

namespace nubo::companion {

namespace {

// Turns the parser's RpcError into ClientError, the type the other failures here are thrown as.
json parse_message(const std::string& text) {
  try {
    return mcp::parse_body(text, 64);
  } catch (const mcp::RpcError& e) {
    throw ClientError(std::string("the pet service sent something that is not JSON: ") + e.what());
  }
}

// Takes a single message or a batch array. A message without an id compares as null, which equals
// no number, so notifications are passed over; null comes back when nothing matches.
json pick(const json& value, int id) {
  if (value.is_array()) {
    for (const auto& m : value)
      if (m.is_object() && m.value("id", json()) == json(id)) return m;
  } else if (value.is_object() && value.value("id", json()) == json(id)) {
    return value;
  }
  return nullptr;
}

}  // namespace

json find_response(const std::string& content_type, const std::string& body, int id) {
  // Matched as a prefix because parameters may follow, as in "text/event-stream; charset=utf-8".
  // Events ahead of the answer, such as notifications, are parsed and skipped; one that is not
  // JSON ends the search with an error.
  if (content_type.rfind("text/event-stream", 0) == 0) {
    for (const auto& data : mcp::sse_data(body))
      if (json m = pick(parse_message(data), id); !m.is_null()) return m;
    throw ClientError("the pet service's event stream ended without an answer");
  }
  json m = pick(parse_message(body), id);
  if (m.is_null()) throw ClientError("the pet service's answer has no response to the request");
  return m;
}

struct McpClient::Impl {
  std::unique_ptr<httplib::Client> http;
  std::string path;
  std::string session_id;
  std::string protocol_version;
  int next_id = 0;
};

McpClient::McpClient(const std::string& endpoint) : impl_(std::make_unique<Impl>()) {
  const size_t scheme_end = endpoint.find("://");
  if (scheme_end == std::string::npos) throw ClientError("not an absolute URL: " + endpoint);
  const std::string scheme = endpoint.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https")
    throw ClientError("only http and https are supported: " + endpoint);
  const size_t path_start = endpoint.find('/', scheme_end + 3);
  const std::string origin =
      path_start == std::string::npos ? endpoint : endpoint.substr(0, path_start);
  impl_->path = path_start == std::string::npos ? "/" : endpoint.substr(path_start);
  impl_->http = std::make_unique<httplib::Client>(origin);
  if (!impl_->http->is_valid()) throw ClientError("cannot use the address " + endpoint);
  impl_->http->set_connection_timeout(10, 0);
  impl_->http->set_read_timeout(30, 0);
  impl_->http->set_write_timeout(30, 0);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  impl_->http->enable_server_certificate_verification(true);
#endif
}

McpClient::~McpClient() = default;

json McpClient::post(const json& message, bool expect_answer) {
  httplib::Headers headers = {{"Accept", "application/json, text/event-stream"}};
  if (!impl_->session_id.empty()) headers.emplace("mcp-session-id", impl_->session_id);
  if (!impl_->protocol_version.empty())
    headers.emplace("mcp-protocol-version", impl_->protocol_version);
  auto res = impl_->http->Post(impl_->path, headers, message.dump(), "application/json");
  if (!res) throw ClientError("cannot reach the pet service: " + httplib::to_string(res.error()));
  // A notification may be met with 202 and no body; for a request 202 falls through to the error
  // below, since its answer would be missing.
  if (res->status == 202 && !expect_answer) return nullptr;
  if (res->status != 200) {
    std::string detail = res->body.substr(0, 300);
    throw ClientError("the pet service answered HTTP " + std::to_string(res->status) +
                      (detail.empty() ? "" : ": " + detail));
  }
  // Must stay ahead of the parsing below: a notification carries no id, and message.at("id") would
  // throw.
  if (!expect_answer) return nullptr;
  // Kept before the answer is examined, so the session id is stored even when the call itself was
  // refused.
  if (res->has_header("mcp-session-id"))
    impl_->session_id = res->get_header_value("mcp-session-id");
  json answer =
      find_response(res->get_header_value("Content-Type"), res->body, message.at("id").get<int>());
  if (answer.contains("error")) {
    const json& e = answer["error"];
    throw ClientError("the pet service refused " + message.value("method", std::string()) + ": " +
                      (e.is_object() ? e.value("message", e.dump()) : e.dump()));
  }
  if (!answer.contains("result")) throw ClientError("the pet service's answer has no result");
  return answer["result"];
}

json McpClient::request(const std::string& method, const json& params) {
  return post(
      {{"jsonrpc", "2.0"}, {"id", impl_->next_id++}, {"method", method}, {"params", params}}, true);
}

void McpClient::open() {
  json result = request("initialize",
                        {{"protocolVersion", mcp::kLatestRevision},
                         {"capabilities", json::object()},
                         {"clientInfo", {{"name", "nubo-companion"}, {"version", NUBO_VERSION}}}});
  const std::string version = result.value("protocolVersion", std::string());
  const auto& accepted = mcp::supported_revisions();
  if (std::find(accepted.begin(), accepted.end(), version) == accepted.end())
    throw ClientError("the pet service speaks an unsupported protocol revision: " + version);
  // Set only once the revision is accepted, and before the notification, which thereby carries the
  // version header that the initialize request had to go without.
  impl_->protocol_version = version;
  post({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, false);
}

json McpClient::call_tool(const std::string& name, const json& arguments) {
  json result = request("tools/call", {{"name", name}, {"arguments", arguments}});
  // A tool's own failure arrives as an ordinary result with isError set, so post() lets it
  // through; its text items are joined to form the error message.
  if (result.value("isError", false)) {
    std::string text;
    for (const auto& item : result.value("content", json::array()))
      if (item.is_object() && item.value("type", "") == "text") text += item.value("text", "");
    throw ClientError(text.empty() ? "the tool " + name + " failed" : text);
  }
  return result;
}

std::string McpClient::read_resource(const std::string& uri) {
  json result = request("resources/read", {{"uri", uri}});
  const json contents = result.value("contents", json::array());
  if (!contents.is_array() || contents.empty() || !contents[0].is_object() ||
      !contents[0].contains("text") || !contents[0]["text"].is_string())
    throw ClientError("the pet service sent no text for " + uri);
  return contents[0]["text"].get<std::string>();
}

void McpClient::close() {
  // Without a session id there is nothing to end. Clearing it afterwards makes a second close() do
  // nothing; the outcome of the DELETE is ignored.
  if (impl_->session_id.empty()) return;
  httplib::Headers headers = {{"mcp-session-id", impl_->session_id}};
  if (!impl_->protocol_version.empty())
    headers.emplace("mcp-protocol-version", impl_->protocol_version);
  impl_->http->Delete(impl_->path, headers);
  impl_->session_id.clear();
}

}  // namespace nubo::companion
