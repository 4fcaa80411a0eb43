// The JSON-RPC 2.0 envelope of MCP messages: error codes, building answers, checking a message's
// shape and parsing a body without letting its nesting exhaust the stack. Pure functions; any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace nubo::mcp {

using json = nlohmann::json;

// JSON-RPC error codes used on the wire.
namespace error_code {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;
// Transport-level session errors, worded with "Session" so that clients which renew their session
// on such texts (the pages do) recover after a restart or an expiry.
inline constexpr int kNoSession = -32000;       // no mcp-session-id on a request that needs one
inline constexpr int kUnknownSession = -32001;  // an id this server does not know (404)
}  // namespace error_code

// Thrown by a handler to answer with a JSON-RPC error instead of a result. Any other exception
// thrown by a tool handler becomes a tool result with isError true and the exception's text.
struct RpcError : std::runtime_error {
  RpcError(int code, const std::string& message, json data = nullptr)
      : std::runtime_error(message), code(code), data(std::move(data)) {}
  int code;
  json data;
};

// JSON text that never throws on text that is not valid UTF-8 (user input ends up in answers).
std::string dump(const json& v);

json rpc_error(const json& id, int code, const std::string& message, const json& data = nullptr);
json rpc_result(const json& id, json result);

bool is_valid_id(const json& id);
// nullopt when `m` is a well-formed request, notification or response; otherwise why not.
std::optional<std::string> invalid_message(const json& m);
// A request expects an answer: it has a method and an id.
bool is_request(const json& m);

// How deep `text` nests arrays and objects, counting no further than `limit` + 1; brackets inside
// strings do not count.
size_t nesting_depth(const std::string& text, size_t limit);

// The JSON-RPC message(s) of a request body, or an RpcError with kParseError when it is not JSON
// or nests deeper than `max_depth` (the value is never built, so no depth can exhaust the stack).
json parse_body(const std::string& body, size_t max_depth);

}  // namespace nubo::mcp
