/*
 * Checks the JSON arguments of a tool call and builds text schemas and content items. A refusal
 * leaves as a thrown ToolRefusal, so callers use the returned string without testing for failure.
 */
#include "mcp/tool_args.h"

#include <algorithm>

namespace nubo::mcp {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Skips continuation bytes (10xxxxxx): 好 is E5 A5 BD, and only E5 counts.
size_t utf8_chars(const std::string& s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string text_arg(const json& args, const char* key, bool required) {
  // An explicit null counts as missing, so an optional one gives "".
  if (!args.contains(key) || args[key].is_null()) {
    if (required) throw ToolRefusal(std::string("缺少参数 ") + key + "。");
    return "";
  }
  if (!args[key].is_string()) throw ToolRefusal(std::string("参数 ") + key + " 必须是文本。");
  return args[key].get<std::string>();
}

json text_schema(const char* description) {
  return {{"type", "string"}, {"description", description}};
}

json text_items(const std::vector<std::string>& pieces) {
  json items = json::array();
  for (const auto& p : pieces) items.push_back({{"type", "text"}, {"text", p}});
  return items;
}

}  // namespace nubo::mcp
