/*
 * Checks that find_response picks one message by its id out of a JSON or event-stream body and
 * throws ClientError when it is not there, and that McpClient rejects unusable endpoints on
 * construction.
 */
#include "companion/mcp_client.h"

#include <gtest/gtest.h>

namespace nubo::companion {
namespace {

TEST(FindResponse, EventStreamWithNotificationsBeforeTheResult) {
  // The body mixes CRLF and LF line ends and splits the answer over two data lines, which form
  // valid JSON only when joined.
  const std::string body =
      "event: message\r\ndata: "
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/resources/updated\",\"params\":{}}\r\n\r\n"
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\n"
      "data: \"id\":3,\"result\":{\"ok\":true}}\n\n";
  json m = find_response("text/event-stream", body, 3);
  EXPECT_EQ(m["result"]["ok"], true);
  EXPECT_THROW(find_response("text/event-stream", body, 4), ClientError);
}

TEST(FindResponse, PlainJsonObjectOrBatch) {
  EXPECT_EQ(find_response("application/json", R"({"jsonrpc":"2.0","id":1,"result":{}})", 1)["id"],
            1);
  // A batch is searched by id, not position: 2 gives 5.
  EXPECT_EQ(find_response("application/json", R"([{"id":0,"result":1},{"id":2,"result":5}])",
                          2)["result"],
            5);
  EXPECT_THROW(find_response("application/json", "not json", 1), ClientError);
  EXPECT_THROW(find_response("application/json", R"({"id":9,"result":{}})", 1), ClientError);
}

TEST(McpClient, RefusesAddressesItCannotUse) {
  EXPECT_THROW(McpClient("ftp://example.com/mcp"), ClientError);
  EXPECT_THROW(McpClient("127.0.0.1:1/mcp"), ClientError);
}

}  // namespace
}  // namespace nubo::companion
