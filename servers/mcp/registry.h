// The server side of MCP without any transport: what a tool or resource is, what a handler is
// given (its session and a way to send notifications early), and the registry that answers one
// request of an established session (tools/list, tools/call with its argument checks,
// resources/*, ping), so all of it can be exercised without a socket. A registry is filled
// before requests arrive; dispatch() may then run on many threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcp/jsonrpc.h"
#include "mcp/session.h"

namespace nubo::mcp {

struct ServerInfo {
  std::string name;
  std::string version;
  std::string instructions;  // optional; sent with the initialize result when not empty
};

// Given to every handler for the duration of one request.
class CallContext {
 public:
  CallContext(Session& session, std::function<void()> flush)
      : session(session), flush_(std::move(flush)) {}
  Session& session;
  // Queues a notification on this session; it goes out in this request's stream before the result.
  void notify(const std::string& method, json params = json::object()) {
    session.notify(method, std::move(params));
  }
  // Sends everything queued so far right now, ahead of the result (for long calls whose client
  // reads the stream as it comes).
  void flush() const {
    if (flush_) flush_();
  }

 private:
  std::function<void()> flush_;
};

// Thrown by a tool handler to refuse the call: the caller gets a tool result marked as an error
// whose text is exactly what(), never a JSON-RPC error. Any other exception is the tool failing.
struct ToolRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ToolResult {
  json content = json::array();    // content items, e.g. {"type":"text","text":"..."}
  std::optional<json> structured;  // sent as structuredContent when set
  bool is_error = false;

  static ToolResult text(const std::string& text, bool is_error = false);
  static ToolResult error(const std::string& text) { return ToolResult::text(text, true); }
  static ToolResult json_text(const json& value);  // the value's JSON text as one text item
};

struct Tool {
  std::string name;
  std::string description;
  json input_schema = {{"type", "object"}};
  // Arguments are checked against input_schema's "required" list and the "type" of each listed
  // property before the handler runs; a mismatch is a tool result with isError true.
  std::function<ToolResult(const json& args, CallContext& ctx)> handler;
  // Set for a handler that may wait (on a language-model run, say): it runs on a worker thread
  // and its answer is streamed, so that what it flushes reaches the client early. Every other
  // handler runs on the network thread that read its request and must answer without waiting.
  bool may_wait = false;
};

struct Resource {
  std::string uri;
  std::string name;
  std::string description;
  std::string mime_type = "application/json";
  // The resource's text for this session; nullopt answers the read with "resource not found".
  std::function<std::optional<std::string>(CallContext& ctx)> read;
};

// The checks a caller can act on: required keys present, listed keys of the declared type.
// nullopt when `args` passes, otherwise the reason.
std::optional<std::string> check_arguments(const json& schema, const json& args);

class Registry {
 public:
  explicit Registry(ServerInfo info = {}) : info_(std::move(info)) {}
  void add_tool(Tool tool) { tools_.push_back(std::move(tool)); }
  void add_resource(Resource resource) { resources_.push_back(std::move(resource)); }

  json initialize_result(const std::string& revision) const;
  // The answer to one request (a JSON-RPC result or error; never throws).
  json dispatch(const json& request, CallContext& ctx) const;
  // Whether answering `request` may wait: a tools/call of a tool marked may_wait.
  bool may_wait(const json& request) const;

 private:
  const Tool* find_tool(const std::string& name) const;
  const Resource* find_resource(const std::string& uri) const;
  json tools_list() const;
  json resources_list() const;
  json call_tool(const json& params, CallContext& ctx) const;
  json read_resource(const json& params, CallContext& ctx) const;

  ServerInfo info_;
  std::vector<Tool> tools_;
  std::vector<Resource> resources_;
};

}  // namespace nubo::mcp
