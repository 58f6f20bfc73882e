// What the child writes beside its replies, while it works on a call: its
// log messages reach the one caller they concern, at that caller's level,
// and its requests the one caller they concern when it takes them, whose
// answer alone goes back; nothing reaches another caller, and the child
// never waits for an answer that cannot come. The real service with the child double that serves
// calls side by side and logs while it works (concurrent_mcp_child.cpp).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/mcp_fixture.h"

namespace nv::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const std::pair<std::string, std::string> kTakesStream{"Accept",
                                                       "application/json, text/event-stream"};

// A tool call whose child logs `levels` with `tag` before it answers;
// `more` adds arguments, `meta` a "_meta" member.
std::string loggingCall(const std::string& id, const std::string& levels, const std::string& tag,
                        const std::string& more = "", const std::string& meta = "") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{)" + meta +
         R"("name":"vellix","arguments":{"command":"view","log":)" + levels + R"(,"tag":")" + tag +
         "\"" + more + "}}}";
}

// The data of every event in an event-stream body, or the body itself
// when it is plain JSON.
std::vector<json::value> eventsOf(const Response& r) {
  if (r.header("content-type") != "text/event-stream") return {json::parse(r.body)};
  std::vector<json::value> events;
  const std::string marker = "event: message\ndata: ";
  for (std::size_t at = r.body.find(marker); at != std::string::npos;
       at = r.body.find(marker, at + 1)) {
    const std::size_t begin = at + marker.size();
    events.push_back(json::parse(r.body.substr(begin, r.body.find("\n\n", begin) - begin)));
  }
  return events;
}

// The levels of the log messages among `events`, in order.
std::vector<std::string> loggedLevels(const std::vector<json::value>& events) {
  std::vector<std::string> levels;
  for (const json::value& event : events) {
    if (event.as_object().contains("method") && event.at("method") == "notifications/message") {
      levels.emplace_back(event.at("params").at("level").as_string());
    }
  }
  return levels;
}

// A tool call POSTed on `client` in `session`, taking an event stream.
void sendCall(HttpClient& client, const std::string& session, const std::string& body) {
  client.sendRaw("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Accept: application/json, text/event-stream\r\nMcp-Session-Id: " + session +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Reads from `client` into `stream` until it holds `text`; false when the
// connection ends first.
bool readUntil(HttpClient& client, std::string& stream, const std::string& text) {
  while (stream.find(text) == std::string::npos) {
    const std::string more = client.readSome();
    if (more.empty()) return false;
    stream += more;
  }
  return true;
}

// The data of the last event in `stream` that holds `text`.
json::value eventWith(const std::string& stream, const std::string& text) {
  const std::size_t at = stream.rfind("data: ", stream.rfind(text));
  const std::size_t begin = at + 6;
  return json::parse(stream.substr(begin, stream.find("\n\n", begin) - begin));
}

class ChildMessages : public McpEndpoint {
 protected:
  void SetUp() override { start({{"VELLIX_BIN", NV_CONCURRENT_MCP_CHILD}}); }

  // A fresh handshake-era session declaring `capabilities`.
  std::string openSession(const std::string& capabilities = "{}") {
    const Response r = post(request(
        "0", "initialize", R"({"protocolVersion":"2025-11-25","capabilities":)" + capabilities + "}"));
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.header("mcp-session-id");
  }

  Response postIn(const std::optional<std::string>& session, const std::string& body) {
    Headers headers{kTakesStream};
    if (session) headers.emplace_back("Mcp-Session-Id", *session);
    return post(body, "/mcp", headers);
  }

  json::array childLines() {
    return json::parse(post(request("\"probe\"", "test/lines")).body).at("result").at("seen").as_array();
  }
};

TEST_F(ChildMessages, AHandshakeCallerAloneWithTheChildGetsItsLogMessagesAtItsSessionsLevel) {
  const std::string all = R"(["debug","warning","error"])";
  const std::string quiet = openSession();
  const std::string loud = openSession();
  EXPECT_EQ(postIn(quiet, request("1", "logging/setLevel", R"({"level":"warning"})")).body,
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(postIn(quiet, request("2", "logging/setLevel", R"({"level":"loud"})")).body,
            errorReply(-32602, "unknown log level", "2"));
  struct Case {
    std::optional<std::string> session;
    std::vector<std::string> levels;
  };
  const Case cases[] = {
      {loud, {"debug", "warning", "error"}},  // never set a level: all the child sends
      {quiet, {"warning", "error"}},
      {std::nullopt, {}},           // no session: none
      {"forgotten", {}},            // one the gateway does not know: none, and served
  };
  for (const Case& c : cases) {
    const Response r = postIn(c.session, loggingCall("7", all, "t"));
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::vector<json::value> events = eventsOf(r);
    EXPECT_EQ(loggedLevels(events), c.levels) << r.body;
    EXPECT_EQ(events.back().at("id"), json::value(7)) << r.body;
    EXPECT_EQ(events.back().at("result").at("content"), json::array()) << r.body;
    if (!c.levels.empty()) {
      EXPECT_EQ(events.front(),
                json::parse(R"({"jsonrpc":"2.0","method":"notifications/message",)"
                            R"("params":{"level":")" + c.levels.front() +
                            R"(","logger":"double","data":"t"}})"));
    }
  }
  // The child's own level was set once, to the lowest, by the gateway alone.
  std::size_t levelsSet = 0;
  for (const json::value& line : childLines()) {
    const json::value sent = json::parse(line.as_string());
    if (sent.at("method") != "logging/setLevel") continue;
    ++levelsSet;
    EXPECT_EQ(sent.at("params"), json::parse(R"({"level":"debug"})"));
  }
  EXPECT_EQ(levelsSet, 1u);
}

TEST_F(ChildMessages, AModernCallerNamesItsLevelInEachRequest) {
  const Headers headers{kTakesStream,
                        {"MCP-Protocol-Version", "2026-07-28"},
                        {"Mcp-Method", "tools/call"},
                        {"Mcp-Name", "vellix"}};
  const auto envelope = [](const std::string& level) {
    return R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
           R"("io.modelcontextprotocol/clientCapabilities":{})" +
           (level.empty() ? "" : R"(,"io.modelcontextprotocol/logLevel":")" + level + "\"") + "},";
  };
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"info", {"info", "error"}}, {"error", {"error"}}, {"", {}}};
  for (const auto& [level, levels] : cases) {
    const Response r =
        post(loggingCall("8", R"(["debug","info","error"])", "m", "", envelope(level)), "/mcp",
             headers);
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::vector<json::value> events = eventsOf(r);
    EXPECT_EQ(loggedLevels(events), levels) << level << r.body;
    EXPECT_EQ(events.back().at("result").at("resultType"), json::value("complete")) << r.body;
  }
}

TEST_F(ChildMessages, WithTwoCallersAtTheChildNoLogMessageCrosses) {
  const std::string first = openSession(R"({"roots":{}})");
  const std::string second = openSession(R"({"roots":{}})");
  // The first call is alone with the child when it logs, and stays there.
  HttpClient held(server_->port());
  sendCall(held, first, loggingCall("1", R"(["info"])", "first", R"(,"hold":"h")"));
  std::string stream;
  ASSERT_TRUE(readUntil(held, stream, R"("data":"first")")) << stream;
  // The second call's log and request come while the first is with the
  // child too: they concern no one caller, and reach neither.
  const Response other =
      postIn(second, loggingCall("1", R"(["info"])", "second", R"(,"ask":"roots/list")"));
  EXPECT_EQ(other.header("content-type"), kJsonType);
  const json::value reply = json::parse(other.body);
  EXPECT_EQ(reply.at("id"), json::value(1));
  EXPECT_EQ(reply.at("result").at("content"), json::array());
  EXPECT_EQ(reply.at("result").at("answer").at("error").at("code"), json::value(-32601));
  EXPECT_TRUE(server_->waitForLog("vellix mcp: dropped a log message that concerns no one caller"));
  EXPECT_EQ(post(request("2", "test/release", R"({"name":"h"})")).status, 200u);
  ASSERT_TRUE(readUntil(held, stream, "0\r\n\r\n")) << stream;
  EXPECT_EQ(stream.find(R"("data":"second")"), std::string::npos) << stream;
  EXPECT_EQ(stream.find("roots/list"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("result":{"content":[])"), std::string::npos) << stream;
}

TEST_F(ChildMessages, ARequestOfTheChildsReachesItsCallerAndOnlyItsCallersAnswerGoesBack) {
  const std::string session = openSession(R"({"sampling":{}})");
  const std::string other = openSession(R"({"sampling":{}})");
  HttpClient caller(server_->port());
  sendCall(caller, session,
           loggingCall("5", "[]", "t", R"(,"ask":"sampling/createMessage","askParams":{"maxTokens":1})"));
  std::string stream;
  ASSERT_TRUE(readUntil(caller, stream, "sampling/createMessage")) << stream;
  const json::value asked = eventWith(stream, "sampling/createMessage");
  const std::string id = json::serialize(asked.at("id"));
  EXPECT_TRUE(asked.at("id").is_number()) << asked;
  EXPECT_EQ(asked, json::parse(R"({"jsonrpc":"2.0","id":)" + id +
                               R"(,"method":"sampling/createMessage","params":{"maxTokens":1}})"));
  const auto response = [](const std::string& to) {
    return R"({"jsonrpc":"2.0","id":)" + to +
           R"(,"result":{"role":"assistant","model":"m","content":{"type":"text","text":"hi"}}})";
  };
  const std::string refusal = R"({"error":{"code":-32600,"message":"no request of this )"
                              R"(session awaits that response"},"id":)";
  const std::pair<std::optional<std::string>, std::string> refused[] = {
      {other, id}, {std::nullopt, id}, {"forgotten", id}, {session, id + "0"}, {session, R"("x")"}};
  for (const auto& [from, to] : refused) {
    const Response r = postIn(from, response(to));
    EXPECT_EQ(r.status, 400u) << to;
    EXPECT_EQ(r.body, refusal + to + R"(,"jsonrpc":"2.0"})") << to;
  }
  const Response answered = postIn(session, response(id));
  EXPECT_EQ(answered.status, 202u);
  EXPECT_EQ(answered.body, "");
  ASSERT_TRUE(readUntil(caller, stream, "0\r\n\r\n")) << stream;
  // The child got the answer under the id it wrote.
  const json::value result = eventWith(stream, R"("answer")");
  EXPECT_EQ(result.at("id"), json::value(5));
  const json::value answer = result.at("result").at("answer");
  const json::value line = json::parse(std::string(result.at("result").at("line").as_string()));
  EXPECT_EQ(answer.at("id"), json::value("ask-" + json::serialize(line.at("id"))));
  EXPECT_EQ(answer.at("result"), json::parse(response("0")).at("result"));
  // Answered once: the same answer again is for no request.
  EXPECT_EQ(postIn(session, response(id)).status, 400u);
}

TEST_F(ChildMessages, ARequestOfTheChildsThatItsCallerCannotTakeIsRefusedOnTheChildsInput) {
  const std::string declaredOthers = openSession(R"({"sampling":{},"roots":{}})");
  const std::optional<std::string> callers[] = {declaredOthers, std::nullopt, "forgotten"};
  for (const std::optional<std::string>& session : callers) {
    const Response r = postIn(session, loggingCall("6", "[]", "t", R"(,"ask":"elicitation/create")"));
    EXPECT_EQ(r.header("content-type"), kJsonType);
    EXPECT_EQ(json::parse(r.body).at("result").at("answer").at("error"),
              json::parse(R"({"code":-32601,"message":"method not supported by this )"
                          R"(gateway: elicitation/create"})"))
        << r.body;
  }
}

TEST_F(ChildMessages, TheChildsRequestIsAnsweredWhenItsCallerGoes) {
  const std::string session = openSession(R"({"elicitation":{}})");
  auto caller = std::make_unique<HttpClient>(server_->port());
  sendCall(*caller, session, loggingCall("9", "[]", "t", R"(,"ask":"elicitation/create")"));
  std::string stream;
  ASSERT_TRUE(readUntil(*caller, stream, "elicitation/create")) << stream;
  caller.reset();
  EXPECT_TRUE(server_->waitForLog(
      "vellix mcp: answered a request of vellix mcp with an error: its client went away"));
  // Its answer was written to the child before this probe.
  std::vector<json::value> answers;
  for (const json::value& line : childLines()) {
    const json::value read = json::parse(line.as_string());
    if (!read.as_object().contains("method")) answers.push_back(read);
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].at("id").as_string().starts_with("ask-")) << answers[0];
  EXPECT_EQ(answers[0].at("error"), json::parse(R"({"code":-32603,"message":"no answer from the )"
                                                R"(client: its client went away"})"));
}

TEST_F(ChildMessages, TheChildsRequestIsAnsweredWhenItsCallsTimeLimitPasses) {
  start({{"VELLIX_BIN", NV_CONCURRENT_MCP_CHILD}, {"VELLIX_TIMEOUT_SECONDS", "1"}});
  const std::string session = openSession(R"({"roots":{}})");
  const Response r = postIn(session, loggingCall("3", "[]", "t", R"(,"ask":"roots/list")"));
  const std::vector<json::value> events = eventsOf(r);
  ASSERT_EQ(events.size(), 2u) << r.body;
  EXPECT_EQ(events[0].at("method"), json::value("roots/list"));
  EXPECT_EQ(events[1], json::parse(errorReply(-32603, "vellix mcp did not answer in time", "3")));
  std::vector<json::value> answers;
  for (const json::value& line : childLines()) {
    const json::value read = json::parse(line.as_string());
    if (!read.as_object().contains("method")) answers.push_back(read);
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].at("error"), json::parse(R"({"code":-32603,"message":"no answer from the )"
                                                R"(client: its request was cancelled"})"));
}

}  // namespace
}  // namespace nv::test
