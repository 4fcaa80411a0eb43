// Server-sent events as MCP's Streamable HTTP uses them, both ways: the server frames each
// JSON-RPC message as one event; a client reads the data of every event of a body. Pure
// functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "mcp/jsonrpc.h"

namespace nubo::mcp {

// One "message" event carrying `message`.
std::string sse_event(const json& message);

// The data of each event of an event-stream body, in order (multi-line data joined with "\n";
// lines may end in "\r\n"; a last event without its blank line still counts).
std::vector<std::string> sse_data(const std::string& body);

}  // namespace nubo::mcp
