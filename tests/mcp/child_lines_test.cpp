// What the bridge makes of the child's lines: the form of an id in which
// equal values are equal, and the refusal of the child's own requests.
#include <gtest/gtest.h>

#include <string>

#include "mcp/bridge.h"

namespace nv {
namespace {

// The pair 9007199254740993 and 9007199254740992 differs by one just above 2^53, where a double
// can't tell them apart, so keys can't rest on conversion to double.
TEST(MCPIdKeys, AreEqualExactlyForEqualJsonValues) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"1", "1", true},          {"1", "1.0", true},       {"1", "1e0", true},
      {"100", "1e2", true},      {"0.5", "5E-1", true},    {"0", "-0.0", true},
      {"-3", "-3.00", true},     {"1", "2", false},        {"1", "-1", false},
      {"10", "1", false},        {"1", "\"1\"", false},    {"\"a\"", "\"\\u0061\"", true},
      {"\"a\"", "\"A\"", false}, {"null", "null", false},  {"null", "0", false},
      {"true", "true", false},   {"[1]", "[1]", false},    {"{}", "{}", false},
      {"9007199254740993", "9007199254740992", false},
      {"18446744073709551617", "18446744073709551617.0", true},
  };
  for (const auto& c : cases) {
    const std::string a = mcpIdKey(c.a);
    // An empty key stands for a value that can't serve as an id. That is how null, true, [1] and
    // {} fail to match even themselves.
    EXPECT_EQ(!a.empty() && a == mcpIdKey(c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(ChildLines, TheChildsRequestIsRefusedWithItsOwnId) {
  EXPECT_EQ(refuseChildRequest(R"("a<\"")", "roots/list"),
            R"({"error":{"code":-32601,"message":"method not supported by this gateway: )"
            R"(roots/list"},"id":"a<\"","jsonrpc":"2.0"})"
            "\n");
  // The id goes back in the child's own spelling, -1.5e3, while the line break in the method is
  // escaped, so the refusal stays one line.
  EXPECT_EQ(refuseChildRequest("-1.5e3", "x\ny"),
            R"({"error":{"code":-32601,"message":"method not supported by this gateway: x\ny"},)"
            R"("id":-1.5e3,"jsonrpc":"2.0"})"
            "\n");
  // An array can't be an id, so null takes its place.
  EXPECT_EQ(refuseChildRequest("[1]", ""),
            R"({"error":{"code":-32601,"message":"method not supported by this gateway: "},)"
            R"("id":null,"jsonrpc":"2.0"})"
            "\n");
}

}  // namespace
}  // namespace nv
