/*
 * Builds JSON-RPC 2.0 answers, checks the shape of messages and parses message bodies. parse_body
 * has nesting_depth scan the raw text first, so the JSON parser never receives a body nested
 * beyond the limit; too much depth and bad syntax both end in an RpcError with the parse-error
 * code.
 */
#include "mcp/jsonrpc.h"

#include <algorithm>

namespace nubo::mcp {

// Invalid UTF-8 is replaced instead of making dump throw, and the output stays on one line.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

json rpc_error(const json& id, int code, const std::string& message, const json& data) {
  json err = {{"code", code}, {"message", message}};
  if (!data.is_null()) err["data"] = data;
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", err}};
}

json rpc_result(const json& id, json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// Null and fractions such as 1.5 are refused.
bool is_valid_id(const json& id) {
  return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

std::optional<std::string> invalid_message(const json& m) {
  if (!m.is_object()) return "a JSON-RPC message must be an object";
  // The contains test must come first: on a const object, operator[] with a missing key is
  // undefined behaviour.
  if (!m.contains("jsonrpc") || m["jsonrpc"] != "2.0") return "\"jsonrpc\" must be \"2.0\"";
  // A method decides first, so a message that also has a result is still judged as a request or
  // notification.
  if (m.contains("method")) {
    if (!m["method"].is_string()) return "\"method\" must be a string";
    if (m.contains("id") && !is_valid_id(m["id"])) return "\"id\" must be a string or an integer";
    return std::nullopt;
  }
  if (m.contains("result") || m.contains("error")) {
    if (!m.contains("id")) return "a response needs an \"id\"";
    return std::nullopt;
  }
  return "not a request, notification or response";
}

bool is_request(const json& m) { return m.contains("method") && m.contains("id"); }

size_t nesting_depth(const std::string& text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  // Brackets inside strings do not count: ["[["] has depth 1.
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Stops early: with a limit of 2, "[[[[" returns 3.
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Without the depth test above, a stray closing bracket would wrap the unsigned count
      // around.
      --depth;
    }
  }
  return deepest;
}

json parse_body(const std::string& body, size_t max_depth) {
  if (nesting_depth(body, max_depth) > max_depth)
    throw RpcError(error_code::kParseError,
                   "Parse error: JSON nested deeper than " + std::to_string(max_depth) + " levels");
  try {
    return json::parse(body);
  } catch (const json::parse_error& e) {
    throw RpcError(error_code::kParseError, std::string("Parse error: ") + e.what());
  }
}

}  // namespace nubo::mcp
