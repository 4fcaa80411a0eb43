/*
 * Checks the JSON-RPC body parser and the SSE framing as plain functions, with no server running.
 * The parser cases centre on the nesting limit, which has to count brackets exactly as JSON would
 * and stop early on huge input. The SSE case writes messages with one helper and reads them back
 * with the other, then reads hand-written text in looser forms.
 */
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include "mcp/sse.h"

namespace nubo::mcp {
namespace {

TEST(JsonRpc, NestingDepthIgnoresBracketsInStrings) {
  struct Case {
    std::string text;
    size_t depth;
  } cases[] = {
      {"1", 0},
      {"[]", 1},
      {R"({"a":[{"b":[]}]})", 4},
      {R"(["[[[[", "{{{"])", 1},
      {R"(["\"[[[", "\\", [[]]])", 3},
      {std::string(100, '[') + std::string(100, ']'), 65},  // counting stops past the limit
  };
  // With a limit of 64 the last case reports 65, not 100: limit + 1 already means too deep.
  for (const auto& c : cases) EXPECT_EQ(nesting_depth(c.text, 64), c.depth) << c.text;
}

TEST(JsonRpc, ParseBodyRefusesDeepNestingAndBadJsonWithTheParseError) {
  const std::string at_limit = std::string(64, '[') + std::string(64, ']');
  EXPECT_NO_THROW(parse_body(at_limit, 64));
  // 65 levels is the first depth refused, while the 200000 open brackets show that depth is judged
  // without recursing.
  for (const std::string& bad :
       {std::string(65, '[') + std::string(65, ']'), std::string(200000, '['),
        std::string("{\"a\":"), std::string("")}) {
    try {
      parse_body(bad, 64);
      ADD_FAILURE() << "accepted " << bad.substr(0, 20);
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, error_code::kParseError);
    }
  }
}

TEST(Sse, FramedMessagesReadBackInOrder) {
  const json a = {{"jsonrpc", "2.0"}, {"method", "x"}};
  const json b = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"t", "line\nbreak"}}}};
  const auto data = sse_data(sse_event(a) + sse_event(b));
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(json::parse(data[0]), a);
  EXPECT_EQ(json::parse(data[1]), b);
  // Data split over lines, CRLF endings and a last event without its blank line.
  EXPECT_EQ(sse_data("event: message\r\ndata: {\"a\":\r\ndata: 1}\r\n\r\ndata: 2"),
            (std::vector<std::string>{"{\"a\":\n1}", "2"}));
}

}  // namespace
}  // namespace nubo::mcp
