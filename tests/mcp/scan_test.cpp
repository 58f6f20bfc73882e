/*
 * Tests the scanner that checks a line as JSON and notes where its interesting members lie, as
 * spans of bytes. scanMessage yields the spans, mcpIdKey turns the bytes of an id into a key that
 * can be compared as a string, and splice swaps one span for other bytes while the rest of the
 * line stays as it was. A span means something only together with the line it was taken from, so
 * the tests keep both at hand.
 */
#include "mcp/scan.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_in.h"
#include "mcp/bridge.h"

namespace nv {
namespace {

// Two spellings of one value must give the same key, even beyond 64 bits: 18446744073709551617 is
// 2^64 + 1 and still equals its form with ".0".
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
    // An empty key marks a value that cannot pair a reply, so it must not count as a match. That
    // is why null, true, [1] and {} differ even from themselves here.
    const std::string a = mcpIdKey(c.a);
    EXPECT_EQ(!a.empty() && a == mcpIdKey(c.b), c.same) << c.a << " vs " << c.b;
  }
}

// What the scanner says of a line, in short: "-" when it is no message,
// else the members it found, with their bytes.
std::string summary(const std::string& line) {
  // Members are listed in the fixed order of the calls below, not in the order of the line. A
  // valid line with none of them gives "", which is distinct from the "-" of an invalid one.
  const ScannedMessage m = scanMessage(line);
  if (!m.valid) return "-";
  std::string out;
  const auto add = [&](const char* name, const std::optional<JsonSpan>& span) {
    if (span) out += std::string(out.empty() ? "" : " ") + name + "=" + std::string(span->in(line));
  };
  add("id", m.id);
  add("method", m.method);
  add("result", m.result);
  add("error", m.error);
  add("token", m.progressToken);
  add("meta", m.metaProgressToken);
  return out;
}

TEST(ScanMessage, FindsTheMembersTheGatewayActsOnAndChecksTheWholeLine) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"id":8}})", R"(id=7 result={"id":8})"},
      {R"( {"id" : "a\"b" , "error":{"code":1}} )", R"(id="a\"b" error={"code":1})"},
      {R"({"method":"notifications/progress","params":{"progressToken":"t","progress":1}})",
       R"(method="notifications/progress" token="t")"},
      {R"({"id":1.5e3,"method":"tools/call","params":{"_meta":{"progressToken":9}}})",
       R"(id=1.5e3 method="tools/call" meta=9)"},
      // Only the top level and the places named count.
      {R"({"result":{"params":{"progressToken":1}},"x":{"id":2}})", R"(result={"params":{"progressToken":1}})"},
      {R"({"\u0069d":3,"result":null})", "id=3 result=null"},
      {"{}", ""},
      // A repeated top-level member makes no message; a repeat below does.
      {R"({"id":1,"id":2,"result":0})", "-"},
      {R"({"id":1,"result":0,"x":1,"x":2})", "-"},
      {R"({"id":1,"result":{"a":1,"a":2}})", "id=1 result={\"a\":1,\"a\":2}"},
      // Not one valid JSON object.
      {"", "-"}, {"[1]", "-"}, {"null", "-"}, {R"({"id":1} x)", "-"}, {R"({"id":1)", "-"},
      {R"({"id":01})", "-"}, {R"({"id":1.})", "-"}, {R"({"id":-})", "-"}, {R"({"id":1e})", "-"},
      {R"({"id":"\x"})", "-"}, {"{\"id\":\"a\tb\"}", "-"}, {R"({"id":"\ud800"})", "-"},
      {R"({"id":"\udc00\ud800"})", "-"}, {R"({"id":tru})", "-"}, {R"({"id":1,})", "-"},
      {R"({"id" 1})", "-"}, {R"({id:1})", "-"}, {R"({"a":[1,]})", "-"},
      {R"({"id":"\ud83d\ude00"})", R"(id="\ud83d\ude00")"},
      {"{\"id\":\"\xff\xfe\"}", "id=\"\xff\xfe\""},  // bytes that are no UTF-8 pass, as in the parser
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(summary(line), expected) << line;

  // The parser's depth limit holds: a thousand levels pass, one more fails.
  const auto nested = [](int levels) {
    // The object is the first level and the arrays are the rest, so nested(3) is {"a":[[1]]}.
    return "{\"a\":" + std::string(static_cast<std::size_t>(levels - 1), '[') + "1" +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
  };
  EXPECT_EQ(summary(nested(1000)), "");
  EXPECT_EQ(summary(nested(1001)), "-");
  // Every line the scanner takes, the parser takes.
  for (const auto& [line, expected] : cases) {
    // Rows marked "-" are skipped: the promise runs one way, and this loop says nothing of what
    // the parser makes of lines the scanner refuses.
    if (expected != "-") {
      EXPECT_TRUE(parseJson(line)) << line;
    }
  }
}

// The line ends inside a string, so it is not valid, yet the id read before that point stays
// available. A span being set therefore does not show that the whole line was sound.
TEST(ScanMessage, NotesTheMembersBeforeACut) {
  const std::string line = R"({"jsonrpc":"2.0","id":42,"result":{"text":"xxxx)";
  const ScannedMessage m = scanMessage(line);
  EXPECT_FALSE(m.valid);
  ASSERT_TRUE(m.id);
  EXPECT_EQ(m.id->in(line), "42");
}

// Only the two bytes of the outer 17 are replaced, by ten; the equal id inside the result is
// payload and must survive.
TEST(Splice, PutsTheCallersBytesInPlace) {
  const std::string line = R"({"id":17,"result":{"id":17}})";
  const ScannedMessage m = scanMessage(line);
  EXPECT_EQ(splice(line, *m.id, R"("caller's")"), R"({"id":"caller's","result":{"id":17}})");
  EXPECT_EQ(decodeJsonString(R"("a\u00e9\n\ud83d\ude00\"")"), "a\xc3\xa9\n\xf0\x9f\x98\x80\"");
}

// The id arrives as raw JSON and is copied byte for byte, so < stays unescaped. An array is no id,
// and the refusal then carries null.
TEST(ChildLines, TheChildsRequestIsRefusedWithItsOwnId) {
  EXPECT_EQ(refuseChildRequest(R"("a<\"")", "roots/list"),
            R"({"error":{"code":-32601,"message":"method not supported by this gateway: )"
            R"(roots/list"},"id":"a<\"","jsonrpc":"2.0"})"
            "\n");
  EXPECT_EQ(refuseChildRequest("-1.5e3", "x\ny"),
            R"({"error":{"code":-32601,"message":"method not supported by this gateway: x\ny"},)"
            R"("id":-1.5e3,"jsonrpc":"2.0"})"
            "\n");
  EXPECT_EQ(refuseChildRequest("[1]", ""),
            R"({"error":{"code":-32601,"message":"method not supported by this gateway: "},)"
            R"("id":null,"jsonrpc":"2.0"})"
            "\n");
}

}  // namespace
}  // namespace nv
