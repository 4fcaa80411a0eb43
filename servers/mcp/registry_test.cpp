/*
 * Drives a Registry through dispatch() alone, with a Session and a CallContext made by hand, and
 * checks the JSON that comes back. The first test runs a table of calls against one tool's schema
 * and sorts the outcomes into tool results and JSON-RPC errors. The second checks what text a
 * throwing tool leaves in its result.
 */
#include "mcp/registry.h"

#include <gtest/gtest.h>

namespace nubo::mcp {
namespace {

// The registry answers requests with no transport around it.
TEST(Registry, DispatchChecksArgumentsAndAnswersErrorsInTheirPlace) {
  Registry registry({"test", "1", ""});
  // The handler reads "name" as a string without looking first, so it relies on dispatch() having
  // applied the schema; "times" is optional.
  registry.add_tool(
      {"greet",
       "",
       {{"type", "object"},
        {"properties", {{"name", {{"type", "string"}}}, {"times", {{"type", "integer"}}}}},
        {"required", {"name"}}},
       [](const json& args, CallContext&) {
         return ToolResult::text("hi " + args["name"].get<std::string>());
       }});
  Session session("s");
  CallContext ctx(session, nullptr);
  auto call = [&](json params) {
    return registry.dispatch(
        {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", std::move(params)}},
        ctx);
  };
  // Arguments that break the schema give a tool result with isError, while an unknown tool or
  // arguments that are no object give a JSON-RPC error. 2.0 passes as an integer because it has no
  // fraction; 1.5 does not.
  struct Case {
    const char* what;
    json params;
    bool is_error;       // a tool result with isError
    int rpc_error_code;  // or a JSON-RPC error (0: none)
  } cases[] = {
      {"good", {{"name", "greet"}, {"arguments", {{"name", "x"}, {"times", 2.0}}}}, false, 0},
      {"missing", {{"name", "greet"}, {"arguments", json::object()}}, true, 0},
      {"wrong type", {{"name", "greet"}, {"arguments", {{"name", 1}}}}, true, 0},
      {"not an integer",
       {{"name", "greet"}, {"arguments", {{"name", "x"}, {"times", 1.5}}}},
       true,
       0},
      {"unknown tool", {{"name", "nope"}}, false, error_code::kInvalidParams},
      {"arguments not an object",
       {{"name", "greet"}, {"arguments", json::array()}},
       false,
       error_code::kInvalidParams},
  };
  for (const auto& c : cases) {
    const json answer = call(c.params);
    EXPECT_EQ(answer["id"], 7) << c.what;
    if (c.rpc_error_code) {
      EXPECT_EQ(answer["error"]["code"], c.rpc_error_code) << c.what;
    } else {
      // A result without isError reads as false, so a success may leave the field out.
      EXPECT_EQ(answer["result"].value("isError", false), c.is_error) << c.what << answer.dump();
    }
  }
  EXPECT_EQ(
      registry.dispatch({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "nope"}}, ctx)["error"]["code"],
      error_code::kMethodNotFound);
}

// A refusal is the tool's answer, shown to the user as it stands; any other exception is the tool
// failing, and says which tool failed.
TEST(Registry, ARefusalIsTheErrorTextItselfAndAFailureNamesTheTool) {
  Registry registry({"test", "1", ""});
  registry.add_tool(
      {"refuse", "", {{"type", "object"}}, [](const json&, CallContext&) -> ToolResult {
         throw ToolRefusal("缺少参数 token。");
       }});
  registry.add_tool(
      {"break", "", {{"type", "object"}}, [](const json&, CallContext&) -> ToolResult {
         throw std::runtime_error("disk full");
       }});
  Session session("s");
  CallContext ctx(session, nullptr);
  // Both ways of failing must set isError, so that is checked here before the text of the first
  // content item is handed back.
  auto text_of = [&](const char* tool) {
    const json answer = registry.dispatch(
        {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}}}},
        ctx);
    EXPECT_TRUE(answer["result"].value("isError", false)) << answer.dump();
    return answer["result"]["content"][0].value("text", "");
  };
  EXPECT_EQ(text_of("refuse"), "缺少参数 token。");
  EXPECT_EQ(text_of("break"), "Tool break failed: disk full");
}

}  // namespace
}  // namespace nubo::mcp
