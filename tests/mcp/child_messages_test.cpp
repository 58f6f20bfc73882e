// What the child writes beside its replies, while it works on a call: its
// log messages reach the one caller they concern, at that caller's level,
// and never another. The real service with the child double that serves
// calls side by side and logs while it works (concurrent_mcp_child.cpp).
#include <gtest/gtest.h>

#include <boost/json.hpp>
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
  const std::string first = openSession();
  const std::string second = openSession();
  // The first call is alone with the child when it logs, and stays there.
  HttpClient held(server_->port());
  const std::string body = loggingCall("1", R"(["info"])", "first", R"(,"hold":"h")");
  held.sendRaw("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Accept: application/json, text/event-stream\r\nMcp-Session-Id: " + first +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string stream;
  while (stream.find(R"("data":"first")") == std::string::npos) {
    const std::string more = held.readSome();
    ASSERT_FALSE(more.empty()) << stream;
    stream += more;
  }
  // The second call's log comes while the first is with the child too:
  // it concerns no one caller, and reaches neither.
  const Response other = postIn(second, loggingCall("1", R"(["info"])", "second"));
  EXPECT_EQ(other.header("content-type"), kJsonType);
  const json::value reply = json::parse(other.body);
  EXPECT_EQ(reply.at("id"), json::value(1));
  EXPECT_EQ(reply.at("result").at("content"), json::array());
  EXPECT_TRUE(server_->waitForLog("vellix mcp: dropped a log message that concerns no one caller"));
  EXPECT_EQ(post(request("2", "test/release", R"({"name":"h"})")).status, 200u);
  while (stream.find("0\r\n\r\n") == std::string::npos) {
    const std::string more = held.readSome();
    ASSERT_FALSE(more.empty()) << stream;
    stream += more;
  }
  EXPECT_EQ(stream.find(R"("data":"second")"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("result":{"content":[])"), std::string::npos) << stream;
}

}  // namespace
}  // namespace nv::test
