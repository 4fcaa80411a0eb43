/*
 * Answers MCP requests from the registered tools and resources. dispatch() picks the method and
 * turns what its helpers throw into JSON-RPC errors, while call_tool() first checks the arguments
 * and keeps a tool's own failures inside a normal result marked isError, where the caller can read
 * them and try again. Nothing here changes the registry, so requests can run side by side once it
 * is filled; per-session state is reached only through the call context.
 */
#include "mcp/registry.h"

namespace nubo::mcp {

namespace {

const char* type_name_of(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  // Integers are tested before numbers because is_number() is true for them too: 5 is named
  // "integer", 5.5 "number".
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

bool matches_type(const json& v, const std::string& type) {
  if (type == "string") return v.is_string();
  // JSON Schema counts a float without a fraction as an integer: 3.0 casts to 3 and compares
  // equal, while 3.5 casts to 3 and does not. The handler still receives the value as a float.
  if (type == "integer")
    return v.is_number_integer() || v.is_number_unsigned() ||
           (v.is_number_float() &&
            v.get<double>() == static_cast<double>(static_cast<long long>(v.get<double>())));
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "null") return v.is_null();
  // A type name not listed above sets no limit, so the argument passes.
  return true;
}

bool matches_schema_type(const json& v, const json& type) {
  if (type.is_string()) return matches_type(v, type.get<std::string>());
  // A list such as ["string", "null"] is met by any one of its names; an empty list is met by
  // nothing.
  if (type.is_array()) {
    for (const auto& t : type)
      if (t.is_string() && matches_type(v, t.get<std::string>())) return true;
    return false;
  }
  return true;
}

}  // namespace

// Missing keys are reported before wrong types, and only the first problem found is returned.
// `args` must be an object, which call_tool() makes sure of.
std::optional<std::string> check_arguments(const json& schema, const json& args) {
  if (schema.contains("required") && schema["required"].is_array()) {
    for (const auto& key : schema["required"]) {
      if (key.is_string() && !args.contains(key.get<std::string>()))
        return "missing required argument \"" + key.get<std::string>() + "\"";
    }
  }
  if (schema.contains("properties") && schema["properties"].is_object()) {
    for (const auto& [key, prop] : schema["properties"].items()) {
      // Optional arguments may be left out, and a property without a declared type takes any
      // value. An explicit null counts as present, so it must match the type. Keys the schema does
      // not list are not looked at.
      if (!args.contains(key) || !prop.is_object() || !prop.contains("type")) continue;
      // For {"text": 5} against a string this reads: argument "text" must be of type "string", not
      // integer.
      if (!matches_schema_type(args[key], prop["type"]))
        return "argument \"" + key + "\" must be of type " + dump(prop["type"]) + ", not " +
               type_name_of(args[key]);
    }
  }
  return std::nullopt;
}

ToolResult ToolResult::text(const std::string& text, bool is_error) {
  ToolResult r;
  r.content.push_back({{"type", "text"}, {"text", text}});
  r.is_error = is_error;
  return r;
}

ToolResult ToolResult::json_text(const json& value) { return text(dump(value)); }

// The pointer leads into the vector, so adding a tool may invalidate it. If two tools share a
// name, the first one registered is found.
const Tool* Registry::find_tool(const std::string& name) const {
  for (const auto& t : tools_)
    if (t.name == name) return &t;
  return nullptr;
}

const Resource* Registry::find_resource(const std::string& uri) const {
  for (const auto& r : resources_)
    if (r.uri == uri) return &r;
  return nullptr;
}

json Registry::initialize_result(const std::string& revision) const {
  json result = {
      {"protocolVersion", revision},
      {"capabilities",
       {{"tools", {{"listChanged", false}}},
        {"resources", {{"subscribe", true}, {"listChanged", false}}}}},
      {"serverInfo", {{"name", info_.name}, {"version", info_.version}}},
  };
  if (!info_.instructions.empty()) result["instructions"] = info_.instructions;
  return result;
}

json Registry::tools_list() const {
  json list = json::array();
  for (const auto& t : tools_)
    list.push_back(
        {{"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}});
  return {{"tools", list}};
}

json Registry::resources_list() const {
  json list = json::array();
  for (const auto& r : resources_) {
    json item = {{"uri", r.uri}, {"name", r.name}, {"mimeType", r.mime_type}};
    if (!r.description.empty()) item["description"] = r.description;
    list.push_back(item);
  }
  return {{"resources", list}};
}

// A bad request shape or an unknown tool throws and becomes a JSON-RPC error; arguments that fail
// the schema give an error result instead.
json Registry::call_tool(const json& params, CallContext& ctx) const {
  if (!params.contains("name") || !params["name"].is_string())
    throw RpcError(error_code::kInvalidParams, "tools/call needs a \"name\" string");
  const std::string name = params["name"];
  const Tool* tool = find_tool(name);
  if (!tool) throw RpcError(error_code::kInvalidParams, "Unknown tool: " + name);
  // Absent and null arguments both count as an empty object, so a tool without required arguments
  // can be called with neither.
  json args = params.value("arguments", json::object());
  if (args.is_null()) args = json::object();
  if (!args.is_object())
    throw RpcError(error_code::kInvalidParams, "tools/call \"arguments\" must be an object");

  ToolResult result;
  if (auto problem = check_arguments(tool->input_schema, args)) {
    result = ToolResult::error("Invalid arguments for tool " + name + ": " + *problem);
  } else {
    try {
      result = tool->handler(args, ctx);
    } catch (const RpcError&) {
      // RpcError and ToolRefusal both derive from std::runtime_error, so their handlers must stay
      // ahead of the general one, which would otherwise turn them into "Tool ... failed" results.
      throw;
    } catch (const ToolRefusal& r) {
      result = ToolResult::error(r.what());
    } catch (const std::exception& e) {
      result = ToolResult::error(std::string("Tool ") + name + " failed: " + e.what());
    }
  }
  json out = {{"content", result.content}};
  if (result.structured) out["structuredContent"] = *result.structured;
  if (result.is_error) out["isError"] = true;
  return out;
}

json Registry::read_resource(const json& params, CallContext& ctx) const {
  if (!params.contains("uri") || !params["uri"].is_string())
    throw RpcError(error_code::kInvalidParams, "resources/read needs a \"uri\" string");
  const std::string uri = params["uri"];
  const Resource* r = find_resource(uri);
  if (!r) throw RpcError(error_code::kResourceNotFound, "Resource not found", {{"uri", uri}});
  auto text = r->read(ctx);
  // A resource with no text for this session is answered exactly like an unknown URI.
  if (!text) throw RpcError(error_code::kResourceNotFound, "Resource not found", {{"uri", uri}});
  return {{"contents", json::array({{{"uri", uri}, {"mimeType", r->mime_type}, {"text", *text}}})}};
}

// Looks at the request without relying on its shape. Anything malformed, or naming an unknown
// tool, answers false, since dispatch() will refuse it without waiting.
bool Registry::may_wait(const json& request) const {
  const auto method = request.find("method");
  if (method == request.end() || *method != "tools/call") return false;
  const auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return false;
  const auto name = params->find("name");
  if (name == params->end() || !name->is_string()) return false;
  const Tool* tool = find_tool(name->get<std::string>());
  return tool && tool->may_wait;
}

// Answers one request of an established session.
json Registry::dispatch(const json& request, CallContext& ctx) const {
  // The request must already have an id and a method string, as both are read before the try
  // block. The id is a reference into the request, which has to outlive this call.
  const json& id = request["id"];
  const std::string method = request["method"];
  const json params = request.contains("params") ? request["params"] : json::object();
  try {
    if (!params.is_object())
      throw RpcError(error_code::kInvalidParams, "\"params\" must be an object");
    if (method == "ping") return rpc_result(id, json::object());
    if (method == "tools/list") return rpc_result(id, tools_list());
    if (method == "tools/call") return rpc_result(id, call_tool(params, ctx));
    if (method == "resources/list") return rpc_result(id, resources_list());
    if (method == "resources/templates/list")
      return rpc_result(id, {{"resourceTemplates", json::array()}});
    if (method == "resources/read") return rpc_result(id, read_resource(params, ctx));
    // Both methods only check that the resource exists and record nothing here. Who hears of a
    // change is decided by the predicate given to Server::resource_updated().
    if (method == "resources/subscribe" || method == "resources/unsubscribe") {
      if (!params.contains("uri") || !params["uri"].is_string())
        throw RpcError(error_code::kInvalidParams, method + " needs a \"uri\" string");
      if (!find_resource(params["uri"]))
        throw RpcError(error_code::kResourceNotFound, "Resource not found",
                       {{"uri", params["uri"]}});
      return rpc_result(id, json::object());
    }
    if (method == "initialize")
      throw RpcError(error_code::kInvalidRequest, "this session is already initialized");
    throw RpcError(error_code::kMethodNotFound, "Method not found: " + method);
  } catch (const RpcError& e) {
    // The error carries the request's own id, so the client can match it to its call.
    return rpc_error(id, e.code, e.what(), e.data);
  } catch (const std::exception& e) {
    return rpc_error(id, error_code::kInternalError, std::string("internal error: ") + e.what());
  }
}

}  // namespace nubo::mcp
