// Both MCP eras on "/mcp", against the real service: the stateless modern
// era (2026-07-28), whose requests carry their version in params._meta and
// mirror it into headers, beside the handshake era, whose clients open a
// session with initialize.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcp/mcp_fixture.h"

namespace nv::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Spliced raw into expected replies that are compared as parsed JSON, so the order of its members
// does not matter there.
constexpr const char* kServerInfo = R"({"name":"nubora-vellix","version":"1.0.0"})";
// One whole member, `"_meta":{...}`, without the braces of the params around it: whoever splices
// it in writes the comma before it and closes params after it. It holds five keys, and the tests
// on what the child receives count on that number.
constexpr const char* kEnvelope =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"},)"
    R"("io.modelcontextprotocol/clientCapabilities":{},"progressToken":"p","traceparent":"00-1"})";

// A modern request: `params` (members without braces) and the envelope.
std::string modern(const std::string& id, const std::string& method,
                   const std::string& params = "") {
  // `id` goes in as raw JSON, so a string id must bring its own quotes, as in R"("d")". With
  // params `"cursor":"c"` the result ends `"params":{"cursor":"c","_meta":{...}}}`; with none the
  // comma is left out, since `{,` would be no JSON.
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":{)" +
         params + (params.empty() ? "" : ",") + kEnvelope + "}}";
}

// The headers that mirror a modern body. A method without a params.name, such as tools/list,
// leaves `name` empty and sends no Mcp-Name at all, rather than an empty one.
Headers modernHeaders(const std::string& method, const std::string& name = "") {
  Headers headers{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", method}};
  if (!name.empty()) headers.emplace_back("Mcp-Name", name);
  return headers;
}

// The expected error text is compared byte for byte, so its members stand in the order the gateway
// writes them: code, data, message, then id and jsonrpc. `data` and `id` are raw JSON; `message`
// is quoted here but not escaped.
std::string errorWithData(int code, const std::string& message, const std::string& data,
                          const std::string& id) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"data":)" + data +
         R"(,"message":")" + message + R"("},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

class Eras : public McpEndpoint {
 protected:
  Response postModern(const std::string& body, const Headers& headers) {
    return post(body, "/mcp", headers);
  }

  // How many lines the stand-in child has read: its echo counts them.
  std::int64_t childLinesRead() { return echoOf(post(request("\"count\"", "tools/list"))).seen; }
};

TEST_F(Eras, HeadersThatDisagreeWithTheBodyAndUnservedVersionsReachNoChild) {
  start();
  // Taken before any case runs, because the first message also starts the child, and the lines the
  // gateway sends it at the start must already be in the count.
  const std::int64_t before = childLinesRead();
  // The same body serves the first three cases and the last check, so what changes between those
  // replies comes from the headers alone.
  const std::string call = modern("7", "tools/call", R"("name":"vellix","arguments":{"command":"mcp"})");
  const struct {
    std::string body;
    Headers headers;
    std::string reply;
  } cases[] = {
      {call, {{"Mcp-Method", "tools/call"}, {"Mcp-Name", "vellix"}},
       errorReply(-32020, "header mismatch: MCP-Protocol-Version header is missing", "7")},
      {call, modernHeaders("tools/call", "=?base64?bmF1Z2h0eQ==?="),
       errorReply(-32020, "header mismatch: Mcp-Name header does not match params.name", "7")},
      {call, modernHeaders("tools/list", "vellix"),
       errorReply(-32020, "header mismatch: Mcp-Method header does not match the method", "7")},
      {request("8", "tools/list"), modernHeaders("tools/list"),
       errorReply(-32020,
                  "header mismatch: MCP-Protocol-Version header names a version that params._meta "
                  "does not",
                  "8")},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01"}}})",
       {{"MCP-Protocol-Version", "2099-01-01"}, {"Mcp-Method", "tools/list"}},
       errorWithData(-32022, "unsupported protocol version",
                     R"({"requested":"2099-01-01","supported":["2026-07-28","2025-11-25","2025-06-18","2024-11-05"]})",
                     "9")},
      // The handshake era's header names a version too.
      {request("10", "tools/list"), {{"MCP-Protocol-Version", "1900-01-01"}},
       errorWithData(-32022, "unsupported protocol version",
                     R"({"requested":"1900-01-01","supported":["2026-07-28","2025-11-25","2025-06-18","2024-11-05"]})",
                     "10")},
  };
  for (const auto& c : cases) {
    const Response r = postModern(c.body, c.headers);
    // A status of its own: the handshake requests that screening refuses in mcp_endpoint_test.cpp
    // get their JSON-RPC error with status 200.
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(r.header("content-type"), kJsonType);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_FALSE(r.has("mcp-session-id"));
  }
  // Only the count itself reached the child; the blocked command "mcp" was
  // refused for its headers before screening could.
  EXPECT_EQ(childLinesRead(), before + 1);
  // With its headers right, the same call is screened as always.
  EXPECT_EQ(postModern(call, modernHeaders("tools/call", "vellix")).body,
            errorReply(-32602, "MCP tool command is not allowed: mcp", "7"));
}

TEST_F(Eras, ServerDiscoverIsAnsweredFromTheChildsInitializeWithWhatIsDelivered) {
  start();
  const Response r = postModern(modern(R"("d")", "server/discover"), modernHeaders("server/discover"));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_FALSE(r.has("mcp-session-id"));
  const json::value reply = json::parse(r.body);
  EXPECT_EQ(reply.at("id"), json::value("d"));
  EXPECT_EQ(reply.at("result"),
            json::parse(std::string(R"({"_meta":{"io.modelcontextprotocol/serverInfo":)") +
                        kServerInfo +
                        R"(},"cacheScope":"private","capabilities":{"logging":{},"tools":{"listChanged":false},)"
                        R"("resources":{"listChanged":false},"prompts":{"listChanged":false}},)"
                        R"("instructions":"edit documents with the vellix tool","resultType":"complete",)"
                        R"("supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2024-11-05"],"ttlMs":0})"));
}

TEST_F(Eras, AModernRequestReachesTheChildWithoutTheEnvelopeAndItsReplyInTheModernShape) {
  start();
  // The headers are written out to add two that must change nothing: a session id, which this era
  // does not use, and a parameter header that matches nothing in the body.
  const Response r = post(modern("3", "tools/list", R"("cursor":"c")"), "/mcp",
                          {{"MCP-Protocol-Version", "2026-07-28"},
                           {"Mcp-Method", "tools/list"},
                           {"Mcp-Session-Id", "ignored"},
                           {"Mcp-Param-Region", "passed over"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_FALSE(r.has("mcp-session-id"));
  const json::value reply = json::parse(r.body);
  // The child saw another id, so this shows that the caller's own was put back, as the number it
  // was sent as.
  EXPECT_EQ(reply.at("id"), json::value(3));
  const json::object& result = reply.at("result").as_object();
  EXPECT_EQ(result.at("resultType"), json::value("complete"));
  EXPECT_EQ(result.at("_meta"), json::parse(std::string(R"({"io.modelcontextprotocol/serverInfo":)") +
                                            kServerInfo + "}"));
  EXPECT_EQ(result.at("ttlMs"), json::value(0));
  EXPECT_EQ(result.at("cacheScope"), json::value("private"));
  // The child read the request under the gateway's id and token, with the
  // envelope's other keys kept.
  const json::value carried = json::parse(result.at("line").as_string());
  EXPECT_EQ(carried.at("params").at("cursor"), json::value("c"));
  const json::object& meta = carried.at("params").at("_meta").as_object();
  // Of the five keys in kEnvelope the three under io.modelcontextprotocol are taken out, which
  // leaves progressToken and traceparent.
  EXPECT_EQ(meta.size(), 2u) << meta;
  // Only its presence is checked: the value is the gateway's token, not the "p" that was sent.
  EXPECT_TRUE(meta.contains("progressToken"));
  EXPECT_EQ(meta.at("traceparent"), json::value("00-1"));
}

TEST_F(Eras, AModernCallBelongsToNoSessionInTheAuditLine) {
  start();
  Headers headers = modernHeaders("tools/call", "vellix");
  headers.emplace_back("Mcp-Session-Id", "sent-anyway");
  const Response r = postModern(
      modern("4", "tools/call", R"("name":"vellix","arguments":{"command":"view"})"), headers);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_FALSE(r.has("mcp-session-id"));
  // Without this wait the loop below could run over an empty list and pass without having looked
  // at a single line.
  ASSERT_TRUE(server_->waitForLog("audit: /mcp command=\"view\""));
  for (const std::string& line : server_->logLinesWith("audit: /mcp")) {
    EXPECT_EQ(line.find("session="), std::string::npos) << line;
  }
}

TEST_F(Eras, WhatTheModernEraRemovedOrTheChildDoesNotKnowIsNotFound) {
  start();
  for (const std::string method : {"ping", "logging/setLevel", "resources/subscribe",
                                   "resources/unsubscribe", "subscriptions/listen", "initialize"}) {
    const Response r = postModern(modern("1", method), modernHeaders(method));
    EXPECT_EQ(r.status, 404u) << method;
    EXPECT_EQ(r.body, errorReply(-32601, "method not found: " + method, "1"));
  }
  // This one does reach the child, whose error -32601 must become status 404 as well. Only the
  // code is compared, since the message is in the child's words.
  const Response missing = postModern(modern("2", "test/missing"), modernHeaders("test/missing"));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(json::parse(missing.body).at("error").at("code"), json::value(-32601));
}

TEST_F(Eras, InitializeAnswersTheVersionAskedForWithTheCapabilitiesDelivered) {
  start();
  // Asked for on the left, answered on the right. The three handshake versions come back as they
  // are; whatever else is asked for gets 2025-11-25, even 2026-07-28, which the service does
  // speak, but not through initialize.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"},
      {"2025-03-26", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"1.0", "2025-11-25"},
  };
  for (const auto& [asked, answered] : cases) {
    const Response r = post(request("1", "initialize",
                                    std::string(R"({"protocolVersion":")") + asked + R"("})"));
    ASSERT_EQ(r.status, 200u) << r.body;
    const json::value result = json::parse(r.body).at("result");
    EXPECT_EQ(result.at("protocolVersion"), json::value(answered)) << asked;
    EXPECT_EQ(result.at("capabilities"),
              json::parse(R"({"logging":{},"tools":{"listChanged":false},"resources":{"listChanged":false},)"
                          R"("prompts":{"listChanged":false}})"));
    EXPECT_EQ(r.header("mcp-session-id").size(), 24u);
  }
  // The child saw one initialize, the gateway's own.
  EXPECT_EQ(echoOf(post(request("2", "tools/list"))).seen, 4);
}

TEST_F(Eras, TheGatewayAnswersTheSettingsThatWouldHoldForEveryClient) {
  start();
  const std::int64_t before = childLinesRead();
  for (const std::string method : {"logging/setLevel", "resources/subscribe", "resources/unsubscribe"}) {
    const Response r = post(request("\"s\"", method, R"({"level":"debug","uri":"file:///a"})"),
                            "/mcp", {{"MCP-Protocol-Version", "2025-11-25"}});
    EXPECT_EQ(r.status, 200u);
    // The child's reply would carry line, pid and seen, so the empty result shows who answered.
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":"s","result":{}})");
  }
  EXPECT_EQ(childLinesRead(), before + 1);
}

// A stand-in child that holds calls until told (concurrent_mcp_child.cpp).
class ErasSideBySide : public Eras {
 protected:
  // The child is started here with another binary, so tests of this fixture do not call start()
  // themselves.
  void SetUp() override {
    EnvMap env;
    env.emplace("VELLIX_BIN", NV_CONCURRENT_MCP_CHILD);
    start(std::move(env));
  }

  json::array childSaw(const char* what) {
    return json::parse(post(request("\"probe\"", what)).body).at("result").at("seen").as_array();
  }

  // Waits, a generous while, until the child has read a line that holds
  // `text`; false when it never does.
  bool childReads(const std::string& text) {
    // 800 rounds with a pause of 25 ms make at least 20 seconds before it gives up.
    for (int i = 0; i < 800; ++i) {
      for (const json::value& line : childSaw("test/lines")) {
        // The search runs over the raw line, so `text` must be spelled as it was sent, blanks
        // included.
        if (line.as_string().find(text) != json::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // A connection of its own that has sent `body`.
  std::unique_ptr<HttpClient> send(const std::string& body, const Headers& headers) {
    // The reply is not read here. The caller owns the connection, and destroying the client is
    // what closes it.
    auto client = std::make_unique<HttpClient>(server_->port());
    std::string raw = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
    client->sendRaw(raw + "\r\n" + body);
    return client;
  }

  // Sends `body` on a connection of its own and closes it once the child has
  // the call.
  void sendAndGo(const std::string& body, const Headers& headers, const std::string& mark) {
    // The wait must come before `client` goes out of scope: the caller has to leave while its call
    // is in flight, or there would be nothing to cancel.
    auto client = send(body, headers);
    ASSERT_TRUE(childReads(mark));
  }

  // Waits, a generous while, until the child has heard of a cancellation.
  json::array cancellationsOnceThere() {
    json::array cancels;
    for (int i = 0; i < 800 && cancels.empty(); ++i) {
      // The first probe goes out at once and only later ones wait. When no cancellation comes, the
      // empty array is returned and the caller's check of its size fails.
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      cancels = childSaw("test/cancels");
    }
    return cancels;
  }
};

TEST_F(ErasSideBySide, AModernCallerThatGoesCancelsItsCallAndAHandshakeCallerDoesNot) {
  const std::string handshakeCall = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":)"
                                    R"({"name":"vellix","arguments":{"command":"view","hold":"h"}}})";
  // The handshake caller goes first, so a cancellation wrongly sent for it would have had time to
  // show up beside the modern one. Both calls use id 5, and only the hold marks "h" and "m" tell
  // them apart at the child.
  sendAndGo(handshakeCall, {}, R"("hold":"h")");
  sendAndGo(modern("5", "tools/call", R"("name":"vellix","arguments":{"command":"view","hold":"m"})"),
            modernHeaders("tools/call", "vellix"), R"("hold":"m")");
  // The modern call's cancellation reaches the child under the gateway's id.
  const json::array cancels = cancellationsOnceThere();
  // An ASSERT, because the loop below reads cancels[0].
  ASSERT_EQ(cancels.size(), 1u);
  for (const json::value& line : childSaw("test/lines")) {
    if (line.as_string().find(R"("hold":"m")") == json::string::npos) continue;
    // The child reports a cancellation as the JSON text of the id, so the id in the held line is
    // serialized before the two are compared.
    EXPECT_EQ(cancels[0].as_string(), json::serialize(json::parse(line.as_string()).at("id")));
  }
  // The handshake call, let go, is answered to nobody, and never cancelled.
  EXPECT_EQ(json::parse(post(request("\"r\"", "test/release", R"({"name":"h"})")).body)
                .at("result").at("released"), json::value("h"));
  // Counted again after the release, in case a cancellation for the handshake call came late.
  EXPECT_EQ(childSaw("test/cancels").size(), 1u);
  // A fresh request still gets its own reply, not one left over from the two abandoned calls.
  EXPECT_EQ(json::parse(post(request("6", "x")).body).at("id"), json::value(6));
}

TEST_F(ErasSideBySide, AModernCallerThatClosesTheEventStreamOfItsReplyCancelsItsCall) {
  Headers headers = modernHeaders("tools/call", "vellix");
  // With event streams accepted, progress can reach the caller before the result does, which gives
  // this test a reply that is begun but not finished.
  headers.emplace_back("Accept", "application/json, text/event-stream");
  const std::string call = R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"vellix",)"
                           R"("arguments":{"command":"view","progress":1,"tag":"half","hold":"s"},)" +
                           std::string(kEnvelope) + "}}";
  auto client = send(call, headers);
  // The stream has begun: the progress came, and the call is with the child.
  std::string stream;
  // Pieces are gathered in `stream`, since the mark may be split between two reads. An empty read
  // fails the test instead of looping on.
  while (stream.find("half") == std::string::npos) {
    const std::string more = client->readSome();
    ASSERT_FALSE(more.empty()) << stream;
    stream += more;
  }
  EXPECT_NE(stream.find("Content-Type: text/event-stream"), std::string::npos) << stream;
  // Closes the connection now, while the child still holds the call; left to the end of the test,
  // it would close after the check for the cancellation.
  client.reset();
  EXPECT_EQ(cancellationsOnceThere().size(), 1u);
  EXPECT_EQ(json::parse(post(request("7", "x")).body).at("id"), json::value(7));
}

}  // namespace
}  // namespace nv::test
