/*
 * Frames a JSON-RPC message as a server-sent event and, the other way, splits an event-stream body
 * into its events' data.
 */
#include "mcp/sse.h"

namespace nubo::mcp {

std::string sse_event(const json& message) {
  return "event: message\ndata: " + dump(message) + "\n\n";
}

std::vector<std::string> sse_data(const std::string& body) {
  std::vector<std::string> out;
  std::string data;
  // Kept apart from `data` so that an event whose data is empty still counts, while blank lines
  // without data add nothing.
  bool has_data = false;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = end + 1;
    if (line.empty()) {
      if (has_data) out.push_back(std::move(data));
      data.clear();
      has_data = false;
    } else if (line.rfind("data:", 0) == 0) {
      std::string v = line.substr(5);
      if (!v.empty() && v[0] == ' ') v.erase(0, 1);
      if (has_data) data += '\n';
      data += v;
      has_data = true;
    }
  }
  if (has_data) out.push_back(std::move(data));
  return out;
}

}  // namespace nubo::mcp
