/*
 * Table tests, with no process behind them, for the functions that match what the MCP child writes
 * to the request waiting for it. mcpRequestKey condenses a parsed request into a key, and
 * classifyChildLine sorts each raw child line against that key. sameMCPId compares two ids on its
 * own, and refuseChildRequest builds the answer to a request the child makes itself.
 */
#include "mcp/pairing.h"

#include <gtest/gtest.h>

#include <string>

namespace nv {
namespace {

// A failed parse is recorded as a test failure and a default node returned, so the rest of a table
// still runs.
JsonNode parsed(const std::string& text) {
  auto node = parseJson(text);
  EXPECT_TRUE(node) << text;
  return node ? *node : JsonNode{};
}

// Numbers compare by exact decimal value: 100 equals 1e2, yet 9007199254740993 (2^53 + 1) must
// differ from its neighbour, which a comparison through double would take for equal. Booleans,
// arrays and objects match nothing, not even themselves.
TEST(MCPIds, AreEqualAsJsonValues) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"1", "1", true},          {"1", "1.0", true},       {"1", "1e0", true},
      {"100", "1e2", true},      {"0.5", "5E-1", true},    {"0", "-0.0", true},
      {"-3", "-3.00", true},     {"1", "2", false},        {"1", "-1", false},
      {"10", "1", false},        {"1", "\"1\"", false},    {"\"a\"", "\"\\u0061\"", true},
      {"\"a\"", "\"A\"", false}, {"null", "null", true},   {"null", "0", false},
      {"true", "true", false},   {"[1]", "[1]", false},    {"{}", "{}", false},
      {"9007199254740993", "9007199254740992", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameMCPId(parsed(c.a), parsed(c.b)), c.same) << c.a << " vs " << c.b;
  }
}

TEST(ChildLines, AreSortedByWhatTheyAreToTheRequestInFlight) {
  using Kind = ChildLine::Kind;
  MCPRequestKey key = mcpRequestKey(
      parsed(R"({"id":"r1","method":"tools/call","params":{"_meta":{"progressToken":5}}})"), true);
  // A method member decides first, so a line with the id r1, a method and a result is a request.
  // Token 5.0 matches 5, but the string "5" does not.
  const struct {
    std::string line;
    Kind kind;
    std::string method;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"r1","result":{}})", Kind::kReply, ""},
      {R"({"jsonrpc":"2.0","id":"r1","error":{"code":1}})", Kind::kReply, ""},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":1}})", Kind::kReply, ""},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", Kind::kUnpaired, ""},
      {R"({"jsonrpc":"2.0","id":"r2","result":{}})", Kind::kUnpaired, ""},
      {R"({"jsonrpc":"2.0","id":"r1"})", Kind::kNeither, ""},
      {R"({"method":"notifications/progress","params":{"progressToken":5.0}})", Kind::kProgress,
       "notifications/progress"},
      {R"({"method":"notifications/progress","params":{"progressToken":"5"}})",
       Kind::kNotification, "notifications/progress"},
      {R"({"method":"notifications/message"})", Kind::kNotification, "notifications/message"},
      {R"({"id":"r1","method":"roots/list","result":{}})", Kind::kRequest, "roots/list"},
      {R"({"id":3,"method":7})", Kind::kRequest, ""},
      {"[]", Kind::kNotJson, ""},
      {"", Kind::kNotJson, ""},
      {R"({"id":"r1","result":{}} x)", Kind::kNotJson, ""},
  };
  for (const auto& c : cases) {
    const ChildLine sorted = classifyChildLine(c.line, key);
    EXPECT_EQ(sorted.kind, c.kind) << c.line;
    EXPECT_EQ(sorted.method, c.method) << c.line;
  }
  // Without a token to relay, progress is a notification like any other.
  key = mcpRequestKey(parsed(R"({"id":1,"params":{"_meta":{"progressToken":5}}})"), false);
  EXPECT_EQ(classifyChildLine(R"({"method":"notifications/progress","params":{"progressToken":5}})",
                              key)
                .kind,
            Kind::kNotification);
}

TEST(ChildLines, TheChildsRequestIsRefusedWithItsOwnId) {
  EXPECT_EQ(refuseChildRequest(parsed(R"("a<\"")"), "roots/list"),
            R"({"error":{"code":-32601,"message":"method not supported by this gateway: )"
            R"(roots/list"},"id":"a\u003c\"","jsonrpc":"2.0"})"
            "\n");
  // The newline in the method must come out escaped, since a raw one would break the reply into
  // two lines.
  EXPECT_EQ(refuseChildRequest(parsed("-1.5e3"), "x\ny"),
            R"({"error":{"code":-32601,"message":"method not supported by this gateway: x\ny"},)"
            R"("id":-1.5e3,"jsonrpc":"2.0"})"
            "\n");
  EXPECT_EQ(refuseChildRequest(parsed("[1]"), ""),
            R"({"error":{"code":-32601,"message":"method not supported by this gateway: "},)"
            R"("id":null,"jsonrpc":"2.0"})"
            "\n");
}

}  // namespace
}  // namespace nv
