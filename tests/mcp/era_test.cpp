/*
 * Checks how an MCP message is sorted into the handshake or the modern era from its HTTP header
 * fields and JSON body, and which refusal comes back when the two disagree. The table tests build
 * header lists and body text with small helpers, run them through judgeEra and compare a one-line
 * summary of the verdict. Further tests cover the parts around it: the data sent with a version
 * refusal, the version answered in a handshake, the decoding of header values and the test for a
 * modern version string. The tests share only constants and helpers, so they can run in any order.
 */
#include "mcp/era.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nv {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A bare member without braces around it, so that it can be spliced into a params object after
// other members. It holds both the version and the client capabilities; a case that needs one
// without the other has to write its body out by hand.
constexpr const char* kEnvelope =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

// `params` is the text of members without their braces. The comma is added only when there are
// some, since `{,"_meta":...}` would not parse: `"name":"vellix"` gives
// `"params":{"name":"vellix","_meta":{...}}`.
std::string modernCall(const std::string& method, const std::string& params = "") {
  return R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":{)" + params +
         (params.empty() ? "" : ",") + kEnvelope + "}}";
}

// An empty `name` leaves the Mcp-Name header out altogether, which is how the cases for a missing
// header are made.
Headers modernHeaders(const std::string& method, const std::string& name = "") {
  Headers headers{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", method}};
  if (!name.empty()) headers.emplace_back("Mcp-Name", name);
  return headers;
}

// The verdict in short: "modern V" or "handshake V", or the refusal's code
// and message.
std::string verdictOf(const Headers& headers, const std::string& body) {
  boost::beast::http::fields fields;
  // insert keeps an earlier field of the same name where set would replace it. The cases that send
  // MCP-Protocol-Version or Mcp-Name twice depend on this.
  for (const auto& [name, value] : headers) fields.insert(name, value);
  auto message = parseJson(body);
  EXPECT_TRUE(message) << body;
  // EXPECT_TRUE records the failure but goes on, and ASSERT_TRUE can't be used in a function that
  // returns a value, so this return keeps the unparsed message from being dereferenced.
  if (!message) return "";
  const EraVerdict verdict = judgeEra(fields, *message);
  // A refusal decides the summary alone: era and version are then left out, and so is the
  // refusal's data, which has a test of its own below.
  if (verdict.refusal) {
    return std::to_string(verdict.refusal->code) + " " + verdict.refusal->message;
  }
  return (verdict.era == MCPEra::modern ? "modern " : "handshake ") + verdict.version;
}

TEST(JudgeEra, TellsTheErasApartAndRefusesHeadersThatDisagreeWithTheBody) {
  const std::string call = modernCall("tools/call", R"("name":"vellix")");
  // The space in the URI is deliberate: the same name is sent once as plain text and once in the
  // base64 form, and both must match this body.
  const std::string read = modernCall("resources/read", R"("uri":"file:///a b.docx")");
  // Rows worth comparing: with no version header the verdict is 2025-03-26, yet a header naming
  // that same version is refused. A base64 value without its closing `?=` counts as plain text and
  // so fails to match, while one with the markers but a broken group is malformed.
  const struct {
    Headers headers;
    std::string body;
    std::string verdict;
  } cases[] = {
      // The handshake era: no envelope, and a header that names its version
      // or none.
      {{}, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", "handshake 2025-03-26"},
      {{{"MCP-Protocol-Version", "2025-06-18"}}, R"({"id":1,"method":"tools/list"})",
       "handshake 2025-06-18"},
      {{{"MCP-Protocol-Version", "2025-03-26"}}, R"({"id":1,"method":"tools/list"})",
       "-32022 unsupported protocol version"},
      {{{"MCP-Protocol-Version", "1900-01-01"}}, R"({"id":1,"method":"tools/list"})",
       "-32022 unsupported protocol version"},
      {{{"MCP-Protocol-Version", "banana"}}, R"({"id":1,"method":"tools/list"})",
       "-32022 unsupported protocol version"},
      {{{"MCP-Protocol-Version", "2025-11-25"}, {"MCP-Protocol-Version", "2025-11-25"}},
       R"({"id":1,"method":"tools/list"})", "-32022 unsupported protocol version"},
      // Mcp-Method and Mcp-Name mean nothing to the handshake era.
      {{{"Mcp-Method", "other"}}, R"({"id":1,"method":"tools/list"})", "handshake 2025-03-26"},
      // A notification is no request: only its version is looked at.
      {{{"MCP-Protocol-Version", "2026-07-28"}}, R"({"method":"notifications/initialized"})",
       "handshake 2026-07-28"},
      // The modern era, headers and body agreeing.
      {modernHeaders("tools/list"), modernCall("tools/list"), "modern 2026-07-28"},
      {modernHeaders("tools/call", "vellix"), call, "modern 2026-07-28"},
      {modernHeaders("tools/call", "=?base64?dmVsbGl4?="), call, "modern 2026-07-28"},
      {modernHeaders("resources/read", "=?base64?ZmlsZTovLy9hIGIuZG9jeA==?="), read,
       "modern 2026-07-28"},
      {modernHeaders("resources/read", "file:///a b.docx"), read, "modern 2026-07-28"},
      // A body without the name needs no Mcp-Name; unknown Mcp-Param-* pass.
      {modernHeaders("tools/call"), modernCall("tools/call"), "modern 2026-07-28"},
      {[] { Headers h = modernHeaders("tools/list"); h.emplace_back("Mcp-Param-Region", "x"); return h; }(),
       modernCall("tools/list"), "modern 2026-07-28"},
      // Only one of the two says modern.
      {{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}},
       R"({"id":1,"method":"tools/list"})",
       "-32020 header mismatch: MCP-Protocol-Version header names a version that params._meta does not"},
      {{{"Mcp-Method", "tools/list"}}, modernCall("tools/list"),
       "-32020 header mismatch: MCP-Protocol-Version header is missing"},
      {{{"MCP-Protocol-Version", "2025-11-25"}, {"Mcp-Method", "tools/list"}}, modernCall("tools/list"),
       "-32020 header mismatch: MCP-Protocol-Version header does not match params._meta"},
      {{{"MCP-Protocol-Version", "2026-07-28"}}, modernCall("tools/list"),
       "-32020 header mismatch: Mcp-Method header is missing"},
      {modernHeaders("tools/call"), modernCall("tools/list"),
       "-32020 header mismatch: Mcp-Method header does not match the method"},
      {modernHeaders("tools/call"), call, "-32020 header mismatch: Mcp-Name header is missing"},
      {modernHeaders("tools/call", "other"), call,
       "-32020 header mismatch: Mcp-Name header does not match params.name"},
      {modernHeaders("resources/read", "file:///other"), read,
       "-32020 header mismatch: Mcp-Name header does not match params.uri"},
      {modernHeaders("tools/call", "=?base64?dmVsbGl4?"), call,
       "-32020 header mismatch: Mcp-Name header does not match params.name"},
      {modernHeaders("tools/call", "=?base64?dmVsbGl?="), call,
       "-32020 header mismatch: Mcp-Name header is malformed"},
      {[] { Headers h = modernHeaders("tools/call", "vellix"); h.emplace_back("Mcp-Name", "vellix"); return h; }(),
       call, "-32020 header mismatch: Mcp-Name header is malformed"},
      // Headers first, then the version, then the envelope.
      {{{"MCP-Protocol-Version", "2027-01-01"}, {"Mcp-Method", "tools/list"}},
       R"({"id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01"}}})",
       "-32022 unsupported protocol version"},
      {{{"MCP-Protocol-Version", "2027-01-01"}},
       R"({"id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01"}}})",
       "-32020 header mismatch: Mcp-Method header is missing"},
      {modernHeaders("tools/list"),
       R"({"id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       "-32602 params._meta lacks io.modelcontextprotocol/clientCapabilities"},
  };
  // Several rows share a body, so the body printed on failure may fit more than one; the expected
  // verdict tells them apart.
  for (const auto& c : cases) EXPECT_EQ(verdictOf(c.headers, c.body), c.verdict) << c.body;
}

TEST(JudgeEra, AnUnservedVersionListsEveryVersionServedAndTheOneAskedFor) {
  boost::beast::http::fields fields;
  fields.insert("MCP-Protocol-Version", "1900-01-01");
  const EraVerdict verdict = judgeEra(fields, *parseJson(R"({"id":1,"method":"ping"})"));
  ASSERT_TRUE(verdict.refusal);
  // Compared as text, so key order, spacing and the newest-first order of the versions all count.
  // A newly served version has to be added here.
  EXPECT_EQ(verdict.refusal->data,
            R"({"requested":"1900-01-01","supported":["2026-07-28","2025-11-25","2025-06-18","2024-11-05"]})");
}

TEST(NegotiateHandshakeVersion, AnswersTheVersionAskedForWhenServedElseTheNewest) {
  // 2026-07-28 is served, but not through a handshake, so asking for it here gets the newest
  // handshake version, 2025-11-25.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"},
      {"2025-03-26", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"", "2025-11-25"},
      {"2099-01-01", "2025-11-25"},
  };
  for (const auto& [asked, answered] : cases) {
    EXPECT_EQ(negotiateHandshakeVersion(asked), answered) << asked;
  }
}

TEST(DecodeMcpHeaderValue, TakesPlainTextOrTheBase64FormAndRefusesTheRest) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"vellix", "vellix"},
      {"with space\tand tab", "with space\tand tab"},
      {"=?base64?SGVsbG8sIOS4lueVjA==?=", "Hello, \xe4\xb8\x96\xe7\x95\x8c"},
      {"=?base64?IHBhZGRlZCA=?=", " padded "},
      {"=?base64?PT9iYXNlNjQ/bGl0ZXJhbD89?=", "=?base64?literal?="},
      {"=?base64?" "?=", ""},
      {"=?BASE64?dmVsbGl4?=", "=?BASE64?dmVsbGl4?="},  // the markers are lower case
      {"=?base64?dmVsbGl4?=", "vellix"},
      {"=?base64?dmVsbGl?=", std::nullopt},    // not whole groups
      {"=?base64?dmVsbGl4=?=", std::nullopt},  // padding where none belongs
      {"=?base64?dg==?=", "v"},
      {"=?base64?dh==?=", std::nullopt},       // left-over bits that are not zero
      {"=?base64?dm-sbGl4?=", std::nullopt},   // not the standard alphabet
      {"caf\xc3\xa9", std::nullopt},
      {"a\x01z", std::nullopt},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(decodeMcpHeaderValue(value), text) << value;
}

TEST(IsModernMCPVersion, TakesDatesFromTheFirstModernRevisionOn) {
  EXPECT_TRUE(isModernMCPVersion("2026-07-28"));
  // Modern does not mean served: this date passes although the list of supported versions above
  // lacks it.
  EXPECT_TRUE(isModernMCPVersion("2030-01-01"));
  EXPECT_FALSE(isModernMCPVersion("2025-11-25"));
  // This and the two strings below all sort after "2026-07-28" as plain text, so a string
  // comparison without a check of the date's shape would let them through.
  EXPECT_FALSE(isModernMCPVersion("banana"));
  EXPECT_FALSE(isModernMCPVersion("2026-07-28x"));
  EXPECT_FALSE(isModernMCPVersion("2026/07/28"));
}

}  // namespace
}  // namespace nv
