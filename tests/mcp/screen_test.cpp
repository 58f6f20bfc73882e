/*
 * Runs MCP message bodies through the screening of tool calls and compares the outcome with the
 * exact error text, or with "" for a message that passes. A table row pairs a body with that text,
 * and one parameterized test hands the body to screen(), which reads it first and validates the
 * resulting tree second. Reading errors and rule errors therefore share one column, and a body
 * that cannot be read is never judged by the rules. The plain tests at the end skip this route:
 * they call the walk over argument strings and the notification check directly.
 */
#include "mcp/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mcp/message.h"

namespace nv {
namespace {

// The rows write this path out in full, so changing it means changing them too. It has to match as
// whole components: "/srv/home/Reports/a.docx" lies below it, while "/srv/homework/a.docx" only
// begins with the same letters and is refused.
const std::string kHome = "/srv/home";

// Screens `body` as the endpoint does: one read, then the request check.
// "" means the message passes.
std::string screen(const std::string& body) {
  auto message = readMCPMessage(body);
  // The tree exists only after a successful read, so this return has to come before the
  // validation. A body cut short, such as {"method":"tools/call", ends here.
  if (!message) return message.error().message;
  auto checked = validateMCPRequest(message->tree, kHome);
  // Success and refusal are folded into one string so that a row needs a single expected value.
  // That works as long as a refusal carries some text.
  return checked ? "" : checked.error().message;
}

// Pastes `params` in as raw JSON, so it must be a complete value with its own quotes and escapes;
// the last "}" closes the outer object. A backslash meant for the argument is written twice in a
// row, even inside a raw string literal, because JSON decoding takes one away.
std::string toolCall(const std::string& params) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}";
}

// The error is compared whole, not searched for a part, so a change in a message's wording or in
// its "file: " prefix shows up as a failing row.
struct ScreenCase {
  std::string body;
  std::string error;  // empty: passes
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ScreenCase. Without it a failing parameter would be printed as the bytes of the struct.
void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.body; }

// Holds no state of its own; it gives the suites below one test body to share. GoogleTest names
// the tests by suite prefix and row index, as in Commands/ScreenTable.JudgesTheMessage/0, so a row
// inserted in the middle renumbers those after it.
class ScreenTable : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenTable, JudgesTheMessage) {
  EXPECT_EQ(screen(GetParam().body), GetParam().error) << GetParam().body;
}

// Two texts for a bad "file": this one answers a relative path that starts with "..", also when
// the dots are escaped. The next one answers absolute paths outside the home, and relative paths
// that climb out only when split at "/" alone.
const std::string kInside = "path must stay inside the Nubora home mount";
const std::string kEscapes = "path escapes the Nubora home mount";
// Ends in a space because the refused argument follows, decoded from JSON but otherwise as sent:
// "--out:../o.docx" is quoted with its "--out:" prefix.
const std::string kTraversal = "argument contains parent-directory traversal: ";
// Unlike the traversal text this one does not quote the argument, so "/elsewhere/x.docx" and
// "img=/etc/passwd" expect the same string.
const std::string kAbsolute =
    "absolute filesystem paths are not allowed; use paths relative to the Nubora home mount";

// A blocked word is refused as the tool's own name, or as the command of "vellix". Matching is
// exact: "Install" passes, and a member spelled "Method" does not make the message a tool call. A
// command that is not a string, such as 5, names none and passes.
INSTANTIATE_TEST_SUITE_P(
    Commands, ScreenTable,
    ::testing::Values(
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"command":"install"}})"),
                   "MCP tool command is not allowed: install"},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"command":"mcp"}})"),
                   "MCP tool command is not allowed: mcp"},
        ScreenCase{toolCall(R"({"name":"config","arguments":{"x":1}})"),
                   "MCP tool command is not allowed: config"},
        // A blocked tool needs no arguments to be refused; "vellix" without
        // arguments names no command.
        ScreenCase{toolCall(R"({"name":"config"})"), "MCP tool command is not allowed: config"},
        ScreenCase{toolCall(R"({"name":"install","arguments":{}})"),
                   "MCP tool command is not allowed: install"},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{}})"), ""},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"command":5}})"), ""},
        // Only "vellix" takes its command from the arguments.
        ScreenCase{toolCall(R"({"name":"other","arguments":{"command":"install"}})"), ""},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"command":"Install"}})"), ""},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"command":"view"}})"), ""},
        // Escaped text is judged decoded.
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"command":"\u006dcp"}})"),
                   "MCP tool command is not allowed: mcp"},
        // Other methods pass whatever their params name.
        ScreenCase{
            R"({"method":"tools/list","params":{"name":"vellix","arguments":{"command":"mcp"}}})",
            ""},
        ScreenCase{R"({"Method":"tools/call","params":{"name":"mcp","arguments":{"a":1}}})", ""}));

// Two readings of a path have to stay inside. Take "a%2fb/../../x": decoded, it is a, b, "..",
// "..", x, whose depth goes 1, 2, 1, 0 and never leaves. Split at "/" without decoding, "a%2fb" is
// one component, so the depth goes 1, 0, -1 and the path is refused. With a single ".." both
// readings stay at 0 or above and it passes. Numbers, null, true and an empty list hold no string
// to judge, but "" is a string and is refused as an empty path.
INSTANTIATE_TEST_SUITE_P(
    Files, ScreenTable,
    ::testing::Values(
        ScreenCase{
            toolCall(R"({"name":"vellix","arguments":{"command":"view","file":"Reports/a.docx"}})"),
            ""},
        ScreenCase{
            toolCall(R"({"name":"vellix","arguments":{"command":"view","file":"../a.docx"}})"),
            "file: " + kInside},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"file":""}})"), "file: empty path"},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"file":"\u002e\u002e/a.docx"}})"),
                   "file: " + kInside},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"file":"/etc/hosts"}})"),
                   "file: " + kEscapes},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"file":"/srv/home/Reports/a.docx"}})"),
                   ""},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"file":"/srv/home"}})"), ""},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"file":"/srv/home/../x"}})"),
                   "file: " + kEscapes},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"file":"/srv/homework/a.docx"}})"),
                   "file: " + kEscapes},
        // The tool decodes nothing and splits only at "/": a component that
        // normalizeRelPath reads as two must not let ".." climb out.
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"file":"a%2fb/../../x"}})"),
                   "file: " + kEscapes},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"file":"a\\b/../../x"}})"),
                   "file: " + kEscapes},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"file":"a%2fb/../x"}})"), ""},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"file":"50%"}})"),
                   R"(file: invalid URL escape "%")"},
        ScreenCase{
            toolCall(R"({"name":"vellix","arguments":{"file":["a.docx",["b.docx","../c.docx"]]}})"),
            "file: " + kInside},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"file":[]}})"), ""},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"file":5}})"), ""},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"file":null}})"), ""},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"file":true}})"), ""},
        // Every string under "file" is a path, in an object too.
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"file":{"a":"../x"}}})"),
                   "file: " + kInside},
        // Only "file" itself, directly inside "arguments", takes the path
        // rule; other names get the argument screen.
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"File":"a/%2e%2e/b"}})"), ""},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"x":{"file":"a/%2e%2e/b"}}})"), ""},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"files":"../x"}})"),
                   kTraversal + "../x"},
        // A blocked command is reported before a bad file.
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"file":"../x","command":"mcp"}})"),
                   "MCP tool command is not allowed: mcp"}));

// Every other string, at any depth, is screened as a command-line argument
// is, with the same message, and the first refusal in the message's order
// answers.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ScreenTable,
    ::testing::Values(
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"command":"create",)"
                            R"("args":["../escape.docx"]}})"),
                   kTraversal + "../escape.docx"},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"command":"create",)"
                            R"("args":["/elsewhere/x.docx"]}})"),
                   kAbsolute},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"command":"add","file":"a.docx",)"
                            R"("args":["/body","--prop","text=Hello"],"type":"paragraph",)"
                            R"("props":{"text":"a/b","size":12}}})"),
                   ""},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"args":["a",["b",["c\\..\\d"]]]}})"),
                   kTraversal + "c\\..\\d"},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"props":{"deep":{"src":"x/../y"}}}})"),
                   kTraversal + "x/../y"},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"props":[{"k":"/etc/passwd"}]}})"),
                   kAbsolute},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"props":{"src":"img=/etc/passwd"}}})"),
                   kAbsolute},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"args":["--out:../o.docx"]}})"),
                   kTraversal + "--out:../o.docx"},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"args":["a=b\u0000"]}})"),
                   "argument contains NUL"},
        // Absolute paths that safeCLIArg admits: the home root and below,
        // "/", and in-document paths.
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"args":["/srv/home/a.docx","/",)"
                            R"("/slide[2]","out=/srv/home/b.docx"]}})"),
                   ""},
        // In the order written: the traversal comes before the bad file.
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"args":["../a"],"file":"/etc/x"}})"),
                   kTraversal + "../a"},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"file":"/etc/x","args":["../a"]}})"),
                   "file: " + kEscapes},
        // The command text keeps its own rule; strings under a command of
        // another kind are screened.
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"command":"a/../b"}})"), ""},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"command":["../b"]}})"),
                   kTraversal + "../b"},
        // Any tool's arguments, and member names are no strings.
        ScreenCase{toolCall(R"({"name":"other","arguments":{"x":"/tmp/y"}})"), kAbsolute},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"../x":1,"/etc":{"a/..":true}}})"),
                   ""}));

// A type error names the member by its dotted path from the top of the message, as in
// "params._meta"; at the top itself there is no path to name. Null stands for an absent value, for
// the whole message as well as for "method" and "params". An empty or blank body gets the same
// error as one cut short. The row with "command" given twice shows the order: the repetition is
// reported, not the blocked "mcp" among the two.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ScreenTable,
    ::testing::Values(
        ScreenCase{"", "unexpected end of JSON input"},
        ScreenCase{" \n\t ", "unexpected end of JSON input"},
        ScreenCase{R"({"method":"tools/call")", "unexpected end of JSON input"},
        ScreenCase{"null", ""},
        ScreenCase{R"([{"method":"tools/list","id":1}])",
                   "json: cannot unmarshal array into value of type object"},
        ScreenCase{"5", "json: cannot unmarshal number 5 into value of type object"},
        ScreenCase{R"({"method":"tools/list","params":[1]})",
                   R"(json: cannot unmarshal array into field "params" of type object)"},
        ScreenCase{R"({"method":"tools/list","params":{"_meta":"x"}})",
                   R"(json: cannot unmarshal string into field "params._meta" of type object)"},
        ScreenCase{R"({"method":7})",
                   R"(json: cannot unmarshal number 7 into field "method" of type string)"},
        ScreenCase{toolCall(R"({"name":["vellix"]})"),
                   R"(json: cannot unmarshal array into field "params.name" of type string)"},
        ScreenCase{toolCall(R"({"name":"vellix","arguments":"x"})"),
                   R"(json: cannot unmarshal string into field "params.arguments" of type object)"},
        ScreenCase{R"({"method":null,"params":null,"id":{"any":"kind"}})", ""},
        // A repeated name is refused wherever it stands: screening and the
        // child could otherwise each read a different one.
        ScreenCase{toolCall(R"({"name":"vellix","arguments":{"command":"mcp","command":"view"}})"),
                   R"(duplicate member "command" in JSON object)"},
        ScreenCase{R"({"method":"tools/list","method":"tools/list"})",
                   R"(duplicate member "method" in JSON object)"},
        ScreenCase{R"({"method":"x","params":{"list":[{"a":1,"a":2}]}})",
                   R"(duplicate member "a" in JSON object)"},
        // The same name in different objects is no repetition.
        ScreenCase{R"({"id":1,"params":{"id":2,"x":{"id":3}}})", ""}));

// The name passed along is that of the member directly inside the arguments, not the nearest one:
// "c" sits under "k" but is reported as "args", and "d", three objects deep, as "o". The file rule
// depends on this to recognize strings at any depth below "file".
TEST(MCPArgumentStrings, VisitsEveryStringInOrderWithItsTopLevelName) {
  auto arguments = parseJson(
      R"({"command":"add","n":1,"args":["a",["b"],{"k":"c","n":null}],"o":{"p":{"q":"d"}},)"
      R"("file":"e","empty":[],"t":true})");
  ASSERT_TRUE(arguments);
  std::vector<std::pair<std::string, std::string>> seen;
  // This visitor returns nothing and so cannot stop the walk; the one further down returns a
  // Result<> and can. The walk has to accept both kinds.
  auto walked = forEachMCPArgumentString(
      *arguments, [&](const std::string& name, const std::string& text) {
        seen.emplace_back(name, text);
      });
  EXPECT_TRUE(walked);
  // The number, the null, the boolean and the empty list leave no entry, and the order is that of
  // the text, not alphabetical.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"command", "add"}, {"args", "a"}, {"args", "b"}, {"args", "c"}, {"o", "d"}, {"file", "e"}};
  EXPECT_EQ(seen, expected);

  // A visitor that fails stops the walk there.
  seen.clear();
  walked = forEachMCPArgumentString(
      *arguments, [&](const std::string& name, const std::string& text) -> Result<> {
        // Recorded before the check, so the string that stops the walk is counted as well.
        seen.emplace_back(name, text);
        if (text == "b") return fail(ErrorKind::clientInput, "stop at " + text);
        return {};
      });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message, "stop at b");
  // "add", "a" and "b"; the walk never got to "c", "d" or "e".
  EXPECT_EQ(seen.size(), 3u);
}

struct NotificationCase {
  std::string body;
  bool notification;
};

// Only the presence of the member counts, not its value: an "id" of null still makes the message a
// request. A missing method does not matter either, but a bare null is no object and so no
// notification.
TEST(MCPNotification, IsAnObjectWithoutAnIdWhateverItsMethod) {
  const NotificationCase cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized","id":null})", false},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized","id":1})", false},
      {R"({"jsonrpc":"2.0","method":"notifications"})", true},
      {R"({"jsonrpc":"2.0","method":"initialize"})", true},
      {R"({"jsonrpc":"2.0"})", true},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto message = readMCPMessage(c.body);
    // Reading must succeed for each row, the bare null included, since the tree is used right
    // after.
    ASSERT_TRUE(message) << c.body;
    EXPECT_EQ(isMCPNotification(message->tree), c.notification) << c.body;
  }
}

}  // namespace
}  // namespace nv
