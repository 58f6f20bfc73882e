/*
 * Checks, as exact text, how JSON-RPC messages and replies are rewritten between a client and the
 * child behind the gateway. One half works on raw bytes: object members are found by position, the
 * metadata the gateway consumed is cut out of a request, and a reply is given the extra members
 * and codes expected of it. The other half builds whole results, for initialize and for discovery,
 * from a result the child gave earlier, with its capabilities filtered first. Most expectations
 * compare strings, so member order and blanks count as much as values do.
 */
#include "mcp/modern_reply.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "mcp/advertise.h"

namespace nv {
namespace {

// A bare member, key and value without enclosing braces, so that the expected texts below can
// splice it into a "_meta" object either alone or followed by ",".
const std::string kInfo = R"("io.modelcontextprotocol/serverInfo":)" + std::string(gatewayServerInfo());

// The input holds what would mislead a scan that merely counts braces and quotes: a "}" inside a
// string, an escaped quote in a key, and a string ending in an escaped backslash, whose next quote
// does close it.
TEST(ObjectMembers, FindsEachTopLevelMemberWithItsValue) {
  const std::string object = R"( { "a" : [1,{"b":"}"}] ,"c\"d":"x\\" ,"e":null})";
  std::vector<ObjectMember> members;
  forEachObjectMember(object, [&](const ObjectMember& member) { members.push_back(member); });
  ASSERT_EQ(members.size(), 3u);
  EXPECT_TRUE(memberNamed(members[0], "a"));
  EXPECT_EQ(members[0].value.in(object), R"([1,{"b":"}"}])");
  EXPECT_TRUE(memberNamed(members[1], "c\"d"));
  // `at` is the offset of the key's opening quote. The six characters from there are the key as
  // written, backslash included, whereas memberNamed above compares with the decoded name.
  EXPECT_EQ(object.substr(members[1].at, 6), R"("c\"d")");
  EXPECT_EQ(members[1].value.in(object), R"("x\\")");
  EXPECT_EQ(members[2].value.in(object), "null");
  // An object with only a blank inside must not lead to a call with an empty member.
  bool any = false;
  forEachObjectMember("{ }", [&](const ObjectMember&) { any = true; });
  EXPECT_FALSE(any);
}

TEST(WithoutConsumedMeta, TakesOutTheEnvelopeTheGatewayReadAndKeepsEveryOtherByte) {
  // Each pair is a line and what must remain of it. Commas go with the members they separated, and
  // a "_meta" left with nothing stays as "{}": the blanks inside its braces go, those around it
  // stay.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","progressToken":7,"io.modelcontextprotocol/clientInfo":{"name":"c"},"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/logLevel":"info","traceparent":"00-ab"},"cursor":"x"},"id":1})",
       R"({"method":"tools/list","params":{"_meta":{"progressToken":7,"traceparent":"00-ab"},"cursor":"x"},"id":1})"},
      {R"({"id":1,"params":{ "_meta" : { "io.modelcontextprotocol/protocolVersion" : "2026-07-28" } }})",
       R"({"id":1,"params":{ "_meta" : {} }})"},
      // Nothing consumed: the line as it was.
      {R"({"id":1,"params":{"_meta":{"progressToken":1} }})",
       R"({"id":1,"params":{"_meta":{"progressToken":1} }})"},
      {R"({"id":1,"params":{}})", R"({"id":1,"params":{}})"},
      {R"({"id":1})", R"({"id":1})"},
      // Only params._meta counts.
      {R"({"id":1,"params":{"arguments":{"io.modelcontextprotocol/clientInfo":1}}})",
       R"({"id":1,"params":{"arguments":{"io.modelcontextprotocol/clientInfo":1}}})"},
  };
  for (const auto& [line, carried] : cases) {
    std::string taken = line;
    // The spans are taken before the cut, and takeOutConsumedMeta then changes both the text and
    // the spans in place.
    ScannedMessage spans = scanMessage(taken);
    takeOutConsumedMeta(taken, spans);
    EXPECT_EQ(taken, carried) << line;
    // The spans name the same members in the new line.
    const ScannedMessage rescanned = scanMessage(taken);
    // A fresh scan of the shortened line is the measure. In the first case "id" stands after
    // "_meta", so its offset has to move back by the number of bytes removed, or it would point
    // past the real value.
    for (auto member : {&ScannedMessage::id, &ScannedMessage::method, &ScannedMessage::progressToken,
                        &ScannedMessage::metaProgressToken, &ScannedMessage::meta}) {
      // Presence is asserted first because the lines below dereference both optionals.
      ASSERT_EQ((spans.*member).has_value(), (rescanned.*member).has_value()) << line;
      if ((spans.*member)) {
        EXPECT_EQ((spans.*member)->at, (rescanned.*member)->at) << taken;
        EXPECT_EQ((spans.*member)->size, (rescanned.*member)->size) << taken;
      }
    }
  }
}

TEST(ModernReply, GivesResultsTheirTypeAndServerInfoAndListsTheirCacheMembers) {
  // Added members go to the front of the result, in the order resultType, _meta, ttlMs,
  // cacheScope, while those the child already sent keep their place. Among the error codes, -32002
  // becomes -32602 and -32042 becomes -32603, but -32021, -32010 and -32602 pass unchanged.
  const struct {
    std::string method;
    std::string reply;
    std::string modern;
  } cases[] = {
      {"tools/call", R"({"jsonrpc":"2.0","id":"a","result":{"content":[],"isError":false}})",
       R"({"jsonrpc":"2.0","id":"a","result":{"resultType":"complete","_meta":{)" + kInfo +
           R"(},"content":[],"isError":false}})"},
      {"tools/call", R"({"id":1,"result":{}})",
       R"({"id":1,"result":{"resultType":"complete","_meta":{)" + kInfo + "}}}"},
      // The child's own _meta and resultType stay; its serverInfo gives way.
      {"tools/call", R"({"id":1,"result":{"_meta":{"k":1},"resultType":"complete"}})",
       R"({"id":1,"result":{"_meta":{)" + kInfo + R"(,"k":1},"resultType":"complete"}})"},
      {"tools/call",
       R"({"id":1,"result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"child"}}}})",
       R"({"id":1,"result":{"resultType":"complete","_meta":{)" + kInfo + "}}}"},
      {"tools/list", R"({"id":1,"result":{"tools":[]}})",
       R"({"id":1,"result":{"resultType":"complete","_meta":{)" + kInfo +
           R"(},"ttlMs":0,"cacheScope":"private","tools":[]}})"},
      // One user's documents: private, whatever the child says; its ttlMs stays.
      {"resources/read", R"({"id":1,"result":{"contents":[],"ttlMs":5000,"cacheScope":"public"}})",
       R"({"id":1,"result":{"resultType":"complete","_meta":{)" + kInfo +
           R"(},"contents":[],"ttlMs":5000,"cacheScope":"private"}})"},
      // Errors: -32002 and undefined reserved codes are mapped.
      {"resources/read", R"({"id":1,"error":{"code":-32002,"message":"no such resource","data":{"uri":"x"}}})",
       R"({"id":1,"error":{"code":-32602,"message":"no such resource","data":{"uri":"x"}}})"},
      {"tools/call", R"({"id":1,"error":{"code":-32042,"message":"url elicitation"}})",
       R"({"id":1,"error":{"code":-32603,"message":"url elicitation"}})"},
      {"tools/call", R"({"id":1,"error":{"code":-32021,"message":"m"}})",
       R"({"id":1,"error":{"code":-32021,"message":"m"}})"},
      {"tools/call", R"({"id":1,"error":{"code":-32010,"message":"m"}})",
       R"({"id":1,"error":{"code":-32010,"message":"m"}})"},
      {"tools/call", R"({"id":1,"error":{"code":-32602,"message":"m"}})",
       R"({"id":1,"error":{"code":-32602,"message":"m"}})"},
      // What is no JSON-RPC reply passes as it is.
      {"tools/call", "", ""},
      {"tools/call", R"({"id":1,"result":[1]})", R"({"id":1,"result":[1]})"},
  };
  for (const auto& c : cases) {
    const ModernReply reply = modernReply(c.reply, c.method);
    EXPECT_EQ(reply.json, c.modern) << c.reply;
    EXPECT_EQ(reply.httpStatus, 200u) << c.reply;
    boost::system::error_code ec;
    // The empty reply is left out, since parsing an empty text is itself an error. For the others
    // this shows that the spliced text is still valid JSON.
    if (!c.modern.empty()) boost::json::parse(reply.json, ec);
    EXPECT_FALSE(ec) << reply.json;
  }
}

// Only the HTTP status tells the difference here: the body, code -32601 included, must come back
// byte for byte.
TEST(ModernReply, MethodNotFoundIsAnsweredWithStatus404) {
  const std::string reply = R"({"id":1,"error":{"code":-32601,"message":"no such method"}})";
  const ModernReply modern = modernReply(reply, "server/other");
  EXPECT_EQ(modern.httpStatus, 404u);
  EXPECT_EQ(modern.json, reply);
}

TEST(DeliveredCapabilities, PassOnlyWhatReachesTheClientThroughTheGateway) {
  const boost::json::value child = boost::json::parse(
      R"({"logging":{},"tasks":{"list":{}},"tools":{"listChanged":true},)"
      R"("resources":{"subscribe":true,"listChanged":true},"prompts":{},"completions":{},)"
      R"("experimental":{"x":{"listChanged":true}}})");
  // Compared as JSON values, so member order doesn't matter. "tasks" and "subscribe" are dropped,
  // and listChanged turns false under tools and resources but is not added to the empty "prompts".
  // The one nested in "experimental" stays true, so the rule doesn't reach into arbitrary depth.
  EXPECT_EQ(boost::json::value(deliveredCapabilities(child)),
            boost::json::parse(R"({"logging":{},"tools":{"listChanged":false},)"
                               R"("resources":{"listChanged":false},"prompts":{},"completions":{},"experimental":{"x":{"listChanged":true}}})"));
  // A child that declared no capabilities object yields an empty one, not a failure.
  EXPECT_TRUE(deliveredCapabilities(boost::json::parse("null")).empty());
}

TEST(InitializeResultFor, AnswersTheVersionNegotiatedWithTheCapabilitiesDelivered) {
  const std::string kept =
      R"({"protocolVersion":"2025-06-18","capabilities":{"logging":{},"tools":{"listChanged":true}},)"
      R"("serverInfo":{"name":"vellix-lite","version":"1"},"instructions":"<docs>"})";
  auto result = initializeResultFor(kept, "2025-11-25");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result,
            R"({"capabilities":{"logging":{},"tools":{"listChanged":false}},)"
            R"("instructions":"\u003cdocs\u003e",)"
            R"("protocolVersion":"2025-11-25","serverInfo":{"name":"vellix-lite","version":"1"}})");
  // A kept result that is no object gives an empty optional, which callers have to test before
  // they dereference it.
  EXPECT_FALSE(initializeResultFor("[1]", "2025-11-25"));
}

TEST(DiscoverResultFrom, NamesEveryVersionServedTheCapabilitiesDeliveredAndTheGateway) {
  const std::string kept =
      R"({"protocolVersion":"2025-06-18","capabilities":{"resources":{"subscribe":true}},)"
      R"("serverInfo":{"name":"vellix-lite","version":"1"},"instructions":"use the tool"})";
  auto result = discoverResultFrom(kept);
  ASSERT_TRUE(result);
  // The child's protocolVersion and serverInfo don't appear: the list of versions and the
  // gateway's own info in "_meta" stand in their place. Without "subscribe", "resources" remains
  // as an empty object, so the capability itself is still announced.
  EXPECT_EQ(*result, R"({"_meta":{)" + kInfo +
                         R"(},"cacheScope":"private","capabilities":{"resources":{}},)"
                         R"("instructions":"use the tool","resultType":"complete",)"
                         R"("supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2024-11-05"],)"
                         R"("ttlMs":0})");
  // With neither member in the kept result, "instructions" is left out altogether, while
  // "capabilities" is still written, as an empty object.
  auto bare = discoverResultFrom(R"({"serverInfo":{}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->find("instructions"), std::string::npos);
  EXPECT_NE(bare->find(R"("capabilities":{})"), std::string::npos);
}

}  // namespace
}  // namespace nv
