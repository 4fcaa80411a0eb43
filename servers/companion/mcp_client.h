// A small client of the Model Context Protocol over Streamable HTTP: just enough for the companion
// server to fetch its pet from the pet service (initialize, one tool call, one resource read).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace nubo::companion {

using json = nlohmann::json;

struct ClientError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class McpClient {
 public:
  // `endpoint`: an absolute http:// or https:// URL of an MCP endpoint.
  explicit McpClient(const std::string& endpoint);
  ~McpClient();
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  // initialize + notifications/initialized. Throws ClientError.
  void open();
  // The result of one request. A JSON-RPC error throws ClientError with its message.
  json request(const std::string& method, const json& params);
  // tools/call; a tool result with isError true throws ClientError with the result's text.
  json call_tool(const std::string& name, const json& arguments);
  // resources/read; the text of the first content.
  std::string read_resource(const std::string& uri);
  // Ends the session at the server (best effort).
  void close();

 private:
  json post(const json& message, bool expect_answer);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The JSON-RPC message with id `id` in a response body, which is either JSON or a stream of
// server-sent events (content type text/event-stream). Throws ClientError when it is not there.
json find_response(const std::string& content_type, const std::string& body, int id);

}  // namespace nubo::companion
