/*
 * Checks the scan that decides whether a line is one JSON-RPC message and notes where the members
 * the gateway acts on stand in it. The scan yields spans into the line instead of copies, so a
 * span is read back with the same text it came from. Cases with known spans come first, then the
 * scan and the combined reader are held against parseJson, so that the three can't drift apart.
 * The last tests use what a scan leaves behind: the spans noted before a cut, and the splice that
 * puts another id in a line.
 */
#include "json/json_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_in.h"

namespace nv {
namespace {

// What the scanner says of a line, in short: "-" when it is no message,
// else the members it found, with their bytes.
std::string summary(const std::string& line) {
  const ScannedMessage m = scanMessage(line);
  // The spans of an invalid line may be set all the same, and this drops them. Tests that need
  // them, such as those for depth and for a cut, look at the ScannedMessage itself.
  if (!m.valid) return "-";
  std::string out;
  const auto add = [&](const char* name, const std::optional<JsonSpan>& span) {
    // Members come out in the order of the calls below, not in that of the line, with a space only
    // between two of them. A valid line with none of them gives an empty string, which differs
    // from "-".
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
  // The pairs are used twice: here for the spans, and at the end of the test to hold the scanner
  // against the parser. Expected values are raw bytes, so escapes, the spelling of numbers and
  // inner spaces must come back as written.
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
      {R"({"id":"\x"})", "-"}, {"{\"id\":\"a\tb\"}", "-"}, {R"({"id":"\u12"})", "-"},
      {R"({"id":tru})", "-"}, {R"({"id":1,})", "-"},
      {R"({"id" 1})", "-"}, {R"({id:1})", "-"}, {R"({"a":[1,]})", "-"},
      {R"({"id":"\ud83d\ude00"})", R"(id="\ud83d\ude00")"},
      // RFC 8259 takes escapes of lone surrogates, and numbers of any size.
      {R"({"id":"\ud800"})", R"(id="\ud800")"},
      {R"({"id":"\udc00\ud800"})", R"(id="\udc00\ud800")"},
      {R"({"id":1e11111111111})", "id=1e11111111111"},
      {R"({"id":-123456789012345678901234567890.5E-99999999999})",
       "id=-123456789012345678901234567890.5E-99999999999"},
      {"{\"id\":\"\xff\xfe\"}", "id=\"\xff\xfe\""},  // bytes that are no UTF-8 pass, as in the parser
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(summary(line), expected) << line;

  // The parser's depth limit holds: a thousand levels pass, one more fails.
  const auto nested = [](int levels) {
    // The object is itself one level, so nested(1000) has 999 brackets within it. The member "a"
    // is none of those noted, hence the empty summary when the line passes.
    return "{\"a\":" + std::string(static_cast<std::size_t>(levels - 1), '[') + "1" +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
  };
  EXPECT_EQ(summary(nested(1000)), "");
  EXPECT_EQ(summary(nested(1001)), "-");
  EXPECT_FALSE(scanMessage(nested(1000)).tooDeep);

  // A line that is valid JSON but for its depth is told apart, with its
  // top-level members found wherever they stand.
  const std::string deep = std::string(100000, '[') + "{\"a\":[]}" + std::string(100000, ']');
  // In the second line the id stands after the deep value, so the scan has to go on matching
  // brackets past the limit to reach it.
  for (const std::string& line : {R"({"id":5,"result":)" + deep + "}",
                                  R"({"result":)" + deep + R"(,"id":5})"}) {
    const ScannedMessage m = scanMessage(line);
    EXPECT_FALSE(m.valid);
    EXPECT_TRUE(m.tooDeep);
    ASSERT_TRUE(m.id);
    EXPECT_EQ(m.id->in(line), "5");
    ASSERT_TRUE(m.result);
    EXPECT_EQ(m.result->in(line), deep);
    EXPECT_FALSE(parseJson(line));
  }
  // These lines have more than a thousand openings but are also broken in another way: brackets
  // left open, text after the end, a brace where a name must stand. Only a line whose sole fault
  // is its depth may be called too deep.
  for (const std::string& broken :
       {R"({"id":5,"result":)" + std::string(2000, '[') + "}",
        R"({"id":5,"result":)" + std::string(2000, '[') + std::string(2000, ']') + "} x",
        R"({"id":5,"result":)" + std::string(2000, '{') + "}"}) {
    EXPECT_FALSE(scanMessage(broken).tooDeep) << broken.substr(0, 40);
  }
  // Every line the scanner takes, the parser takes.
  for (const auto& [line, expected] : cases) {
    // The reverse doesn't hold: {"id":1,"id":2} can be read as JSON but is no message, so the "-"
    // cases say nothing about the parser.
    if (expected != "-") {
      EXPECT_TRUE(parseJson(line)) << line;
    }
  }
}

TEST(ReadJsonMessage, TakesWhatTheParserTakesAndBuildsTheSameTree) {
  const auto nested = [](char open, char close, int levels) {
    return std::string(static_cast<std::size_t>(levels), open) +
           std::string(static_cast<std::size_t>(levels), close);
  };
  // The integers stand at the ends of the signed and unsigned 64-bit ranges and one past them,
  // where the kind of number in the tree may change. The exponents stand around 2147483647, some
  // with digits that shift the point, as in 10e2147483647.
  const std::string texts[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vellix",)"
      R"("arguments":{"command":"view","file":"report.docx","mode":"text"}}})",
      R"( {"a":[1,-0,2.5,-3e2,true,false,null,"x\"\u00e9\ud83d\ude00\n"],"\u0062":{}} )",
      "null", "[]", "\"text\"", "-0", "0.0", "9223372036854775807", "-9223372036854775808",
      "9223372036854775808", "18446744073709551615", "18446744073709551616",
      "-9223372036854775809", "1E400", "1e2147483647", "1e2147483648", "10e2147483647",
      "0.1e-2147483647", "0.01e-2147483647", "1e-0000000000002147483648",
      "{\"a\":\"\xff\xfe\"}", "{\"a\":1,\"a\":2}", nested('[', ']', 1000), nested('[', ']', 1001),
      "{\"a\":" + nested('[', ']', 999) + "}", "{\"a\":" + nested('[', ']', 1000) + "}",
      // Refused: the messages are the parser's.
      "", " ", "{", "[1,]", "{\"a\":1,}", "01", "1.", "-", "tru", "nul", "\"\\x\"", "\"a\tb\"",
      "\"\\ud800\"", "\"\\udc00\"", "{} {}", "{\"a\" 1}", "{a:1}", "[1 2]", "\"\\u12\"",
  };
  for (const std::string& text : texts) {
    const auto read = readJsonMessage(text);
    const auto parsed = parseJson(text);
    // This must stop the test on a mismatch, since the lines below open both results on the
    // strength of one check.
    ASSERT_EQ(read.has_value(), parsed.has_value()) << text;
    if (!parsed) {
      EXPECT_EQ(read.error().message, parsed.error().message) << text;
      continue;
    }
    EXPECT_TRUE(read->tree == *parsed) << text;
    const ScannedMessage scanned = scanMessage(text);
    // A text can give a tree and still be no message, as null does, so the two verdicts are
    // compared apart from the trees.
    EXPECT_EQ(read->spans.valid, scanned.valid) << text;
  }
}

TEST(ReadJsonMessage, NotesWhereTheMembersStandAndTheFirstRepeatedName) {
  const std::string text =
      R"({"id":"a\"b","method":"tools/call","params":{"_meta":{"progressToken":7}}})";
  const auto read = readJsonMessage(text);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->spans.valid);
  ASSERT_TRUE(read->spans.id && read->spans.method && read->spans.metaProgressToken);
  EXPECT_EQ(read->spans.id->in(text), R"("a\"b")");
  EXPECT_EQ(read->spans.method->in(text), R"("tools/call")");
  EXPECT_EQ(read->spans.metaProgressToken->in(text), "7");
  EXPECT_FALSE(read->repeatedName);

  const std::pair<std::string, std::string> repeats[] = {
      {R"({"a":{"x":1,"\u0078":2},"a":1})", "x"},
      {R"({"a":1,"b":[{"c":1,"c":2}],"a":2})", "c"},
      {R"({"id":1,"id":2})", "id"},
      {R"([{"k":1},{"k":2}])", ""},
  };
  for (const auto& [repeated, name] : repeats) {
    const auto found = readJsonMessage(repeated);
    ASSERT_TRUE(found) << repeated;
    EXPECT_EQ(found->repeatedName.value_or(""), name) << repeated;
  }
  // A repeat at the top level makes no message; one below still does.
  EXPECT_FALSE(readJsonMessage(R"({"id":1,"id":2})")->spans.valid);
  EXPECT_TRUE(readJsonMessage(R"({"id":1,"x":{"a":1,"a":2}})")->spans.valid);
  // Many members: the set that takes over from the list finds the repeat.
  std::string many = "{";
  // Each member ends in a comma, so the text needs one more member and the closing brace: m3 is a
  // repeat, m40 is new.
  for (int i = 0; i < 40; ++i) many += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_EQ(readJsonMessage(many + "\"m3\":0}")->repeatedName.value_or(""), "m3");
  EXPECT_FALSE(readJsonMessage(many + "\"m40\":0}")->repeatedName);
}

TEST(ScanMessage, NotesTheMembersBeforeACut) {
  // The line breaks off inside a string, with two objects still open. The id was complete by then,
  // and its span is kept although valid is false.
  const std::string line = R"({"jsonrpc":"2.0","id":42,"result":{"text":"xxxx)";
  const ScannedMessage m = scanMessage(line);
  EXPECT_FALSE(m.valid);
  ASSERT_TRUE(m.id);
  EXPECT_EQ(m.id->in(line), "42");
}

TEST(Splice, PutsTheCallersBytesInPlace) {
  const std::string line = R"({"id":17,"result":{"id":17}})";
  const ScannedMessage m = scanMessage(line);
  // Only the span of the outer id is replaced, so the 17 inside the result stays. The new bytes go
  // in as they are, quotes included, and may be longer than the old.
  EXPECT_EQ(splice(line, *m.id, R"("caller's")"), R"({"id":"caller's","result":{"id":17}})");
  // The surrogate pair d83d de00 joins into one character, U+1F600, written as four bytes of
  // UTF-8.
  EXPECT_EQ(decodeJsonString(R"("a\u00e9\n\ud83d\ude00\"")"), "a\xc3\xa9\n\xf0\x9f\x98\x80\"");
}

}  // namespace
}  // namespace nv
