// Reading a tool's arguments the way every tool of both servers does: text arguments refused with
// a sentence the caller can show (a ToolRefusal, which the registry turns into an error result),
// lengths counted in characters because the users write Chinese, and the schema and content
// pieces that go with them. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "mcp/registry.h"

namespace nubo::mcp {

// `s` without leading and trailing ASCII white space.
std::string trim(const std::string& s);
// The number of UTF-8 code points in `s` (characters, not bytes).
size_t utf8_chars(const std::string& s);
// The text argument `key`; a ToolRefusal when it is missing (and required) or not text.
std::string text_arg(const json& args, const char* key, bool required = true);
json text_schema(const char* description);
// Text content items, one per piece, in order.
json text_items(const std::vector<std::string>& pieces);

}  // namespace nubo::mcp
