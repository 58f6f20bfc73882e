// The "/mcp" endpoint end to end: the real service with the stand-in MCP
// child (fake_mcp_child.cpp) as its tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "mcp/mcp_fixture.h"
#include "outside_premise.h"

namespace nv::test {
namespace {

TEST_F(McpEndpoint, GetDescribesTheServerWithoutStartingTheTool) {
  start({{"VELLIX_BIN", "/nonexistent/vellix"}});
  const std::string description =
      R"({"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2024-11-05",)"
      R"("serverInfo":{"name":"nubora-vellix","version":"1.0.0"}})";
  for (const char* target : {"/mcp", "/mcp/", "/mcp/below/it"}) {
    for (const std::vector<std::pair<std::string, std::string>>& headers :
         {std::vector<std::pair<std::string, std::string>>{},
          {{"Accept", "application/json, text/event-stream"}},
          {{"Accept", "text/html,*/*;q=0.8"}}}) {
      const Response r = fetch(server_->port(), "GET", target, "", headers);
      EXPECT_EQ(r.status, 200u) << target;
      EXPECT_EQ(r.header("content-type"), kJsonType);
      EXPECT_EQ(r.body, description) << target;
    }
  }
  // A GET that asks only for an event stream learns that there is none.
  for (const char* accept : {"text/event-stream", "Text/Event-Stream; q=1"}) {
    const Response r = fetch(server_->port(), "GET", "/mcp", "", {{"Accept", accept}});
    EXPECT_EQ(r.status, 405u) << accept;
    EXPECT_EQ(r.header("allow"), "GET, POST, DELETE");
    EXPECT_EQ(r.body, R"({"error":"method not allowed","ok":false})");
  }
  EXPECT_TRUE(server_->logLinesWith("vellix mcp exited").empty());
}

TEST_F(McpEndpoint, OtherMethodsAreNotAllowed) {
  start();
  for (const char* method : {"PUT", "OPTIONS", "get", "post", "delete"}) {
    const Response r = fetch(server_->port(), method, "/mcp", "");
    EXPECT_EQ(r.status, 405u) << method;
    EXPECT_EQ(r.header("allow"), "GET, POST, DELETE") << method;
    EXPECT_EQ(r.header("content-type"), kJsonType) << method;
    EXPECT_EQ(r.body, R"({"error":"method not allowed","ok":false})") << method;
  }
  const Response head = fetch(server_->port(), "HEAD", "/mcp", "");
  EXPECT_EQ(head.status, 405u);
  EXPECT_EQ(head.header("allow"), "GET, POST, DELETE");
  EXPECT_EQ(head.header("content-length"), "41");
  EXPECT_EQ(head.body, "");
}

TEST_F(McpEndpoint, FirstMessageStartsTheChildWhichServesEveryLaterOne) {
  start();
  // A client's initialize is answered from the child's reply to the
  // gateway's own, the first line the child read, and opens a session.
  const Response initialized = post(request("1", "initialize"));
  const Echo first = echoOf(initialized);
  EXPECT_EQ(first.id, json::value(1));
  EXPECT_EQ(json::parse(first.line).at("params").at("clientInfo").at("name"),
            json::value("nubora-vellix"));
  EXPECT_EQ(first.seen, 1);
  EXPECT_EQ(initialized.header("mcp-session-id").size(), 24u);

  // A notification gets 202 and nothing else, and the child gets no chance
  // to answer it out of turn. A client's notifications/initialized goes
  // nowhere: the gateway sent its own.
  const Response accepted = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(accepted.status, 202u);
  EXPECT_FALSE(accepted.has("content-type"));
  EXPECT_EQ(accepted.header("content-length"), "0");
  EXPECT_EQ(accepted.body, "");

  const Echo next = echoOf(post(request(R"("two")", "tools/list"), "/mcp/"));
  EXPECT_EQ(next.id, json::value("two"));
  EXPECT_EQ(next.pid, first.pid);
  EXPECT_EQ(next.seen, 4);
}

TEST_F(McpEndpoint, RepliesComeBackByteForByteWithoutTheirLineBreak) {
  start();
  // CRLF: both bytes go.
  const Response crlf = post(request("1", "test/crlf"));
  EXPECT_EQ(crlf.body.back(), '}');
  EXPECT_EQ(echoOf(crlf).id, json::value(1));

  // A reply without a line feed before the child's end still counts; the
  // child's exit with status 0 is not logged. A message that reaches it
  // before its end is seen fails; once it is seen, the next starts a new one.
  const Echo unended = echoOf(post(request("3", "test/unended")));
  EXPECT_EQ(unended.id, json::value(3));
  Response next = post(request("8", "tools/list"));
  if (next.body == errorReply(-32603, "vellix mcp stopped without response", "8")) {
    next = post(request("8", "tools/list"));
  }
  const Echo fresh = echoOf(next);
  EXPECT_NE(fresh.pid, unended.pid);
  EXPECT_EQ(fresh.seen, 4);
  EXPECT_TRUE(server_->logLinesWith("vellix mcp exited").empty());

  // Two replies at once: the second answers a request that is no longer in
  // flight and reaches no one.
  EXPECT_EQ(echoOf(post(request("9", "test/two"))).id, json::value(9));
  EXPECT_EQ(echoOf(post(request("10", "tools/list"))).id, json::value(10));
}

TEST_F(McpEndpoint, MultiLineBodyReachesTheChildAsOneLine) {
  start();
  const std::string body =
      "\r\n  {\n\"jsonrpc\": \"2.0\",\r\n \"id\": 9,\n \"method\": \"x\"\n}\n\n";
  const Echo echo = echoOf(post(body));
  EXPECT_EQ(echo.id, json::value(9));
  EXPECT_EQ(echo.line, "{ \"jsonrpc\": \"2.0\",   \"id\": " +
                           json::serialize(json::parse(echo.line).at("id")) +
                           ",  \"method\": \"x\" }");
  // Had it arrived as several lines, the child would have answered (or
  // choked on) each, and this reply would be stale.
  const Echo next = echoOf(post(request("10", "x")));
  EXPECT_EQ(next.id, json::value(10));
  EXPECT_EQ(next.seen, 5);  // after the gateway's initialize, notification and level
}

TEST_F(McpEndpoint, AToolCallKeepsAVersionFirstAndIsRefusedWhenItCannot) {
  std::string why;
  const std::string parent =
      outsideParent(fullPlan(servicePlaces(home_.path(), NV_FAKE_MCP_CHILD)), why);
  ASSERT_FALSE(parent.empty()) << why;
  const TempDir versions(parent);
  start({{"VELLIX_VERSIONS_DIR", versions.path()}, {"VELLIX_VERSIONS_MAX_BYTES", "10"}});
  home_.write("small.docx", "tiny");
  home_.write("big.docx", std::string(100, 'x'));
  const auto call = [](const std::string& id, const std::string& file) {
    return request(id, "tools/call",
                   R"({"name":"vellix","arguments":{"command":"set","file":")" + file + R"("}})");
  };
  EXPECT_EQ(echoOf(post(call("4", "small.docx"))).id, json::value(4));
  const Response listed = fetch(server_->port(), "GET", "/api/versions?path=small.docx");
  EXPECT_NE(listed.body.find(R"("command":"set","endpoint":"/mcp")"), std::string::npos)
      << listed.body;

  const Response refused = post(call("5", "big.docx"));
  EXPECT_EQ(refused.status, 200u);
  EXPECT_EQ(refused.body,
            errorReply(-32603,
                       "cannot keep the previous version: 100 bytes pass the versions' size "
                       "bound of 10 bytes (VELLIX_VERSIONS_MAX_BYTES)",
                       "5"));
}

TEST_F(McpEndpoint, ScreeningFailuresCarryTheRequestIdWhenThereIsOne) {
  start({{"VELLIX_MAX_BODY", "4096"}});
  const std::string mcp = R"({"name":"vellix","arguments":{"command":"mcp"}})";
  struct Case {
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {request("7", "tools/call", mcp),
       errorReply(-32602, "MCP tool command is not allowed: mcp", "7")},
      {request(R"("a\u0062<")", "tools/call", mcp),
       errorReply(-32602, "MCP tool command is not allowed: mcp", R"("a\u0062<")")},
      {request("-1.5e3", "tools/call", mcp),
       errorReply(-32602, "MCP tool command is not allowed: mcp", "-1.5e3")},
      {request("null", "tools/call", mcp),
       errorReply(-32602, "MCP tool command is not allowed: mcp")},
      {request("[7]", "tools/call", mcp),
       errorReply(-32602, "MCP tool command is not allowed: mcp")},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":)" + mcp + "}",
       errorReply(-32602, "MCP tool command is not allowed: mcp")},
      {request("8", "tools/call", R"({"name":"vellix","arguments":{"file":"../a<b>&.docx"}})"),
       errorReply(-32602, "file: path must stay inside the Nubora home mount", "8")},
      {request("9", "tools/list", "[1]"),
       errorReply(-32602, R"(json: cannot unmarshal array into field \"params\" of type object)",
                  "9")},
      // A repeated name leaves the id unknown: either occurrence might be it.
      {R"({"id":1,"id":2,"method":"x"})",
       errorReply(-32602, R"(duplicate member \"id\" in JSON object)")},
      {"", errorReply(-32602, "unexpected end of JSON input")},
      {" \r\n", errorReply(-32602, "unexpected end of JSON input")},
      {R"({"id":3,)", errorReply(-32602, "unexpected end of JSON input")},
      {R"([{"id":1,"method":"x"}])",
       errorReply(-32602, "json: cannot unmarshal array into value of type object")},
  };
  for (const Case& c : cases) {
    const Response r = post(c.body);
    EXPECT_EQ(r.status, 200u) << c.body;
    EXPECT_EQ(r.header("content-type"), kJsonType) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // Over the body limit: a status reply, not a JSON-RPC error.
  const Response large = post(std::string(4097, ' '));
  EXPECT_EQ(large.status, 400u);
  EXPECT_EQ(large.body, R"({"error":"http: request body too large","ok":false})");
  // None of it reached a child.
  EXPECT_EQ(echoOf(post(request("1", "x"))).seen, 4);
}

TEST_F(McpEndpoint, MissingToolFailsEveryMessageAndEachTriesTheStartAgain) {
  TempDir bin;
  const std::string tool = bin.path() + "/vellix";
  start({{"VELLIX_BIN", tool}});
  for (const std::string id : {"1", "2"}) {
    const Response r = post(request(id, "initialize"));
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.body.starts_with(R"({"error":{"code":-32603,"message":")")) << r.body;
    EXPECT_NE(r.body.find(tool + ": no such file or directory"), std::string::npos) << r.body;
    EXPECT_TRUE(r.body.ends_with(R"(},"id":)" + id + R"(,"jsonrpc":"2.0"})")) << r.body;
  }
  // Notifications fail alike, with a null id.
  const Response note = post(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})");
  EXPECT_EQ(note.status, 200u);
  EXPECT_TRUE(note.body.ends_with(R"(},"id":null,"jsonrpc":"2.0"})")) << note.body;

  // A copy, not a link: a confined tool runs only what lies in its folder.
  std::filesystem::copy_file(NV_FAKE_MCP_CHILD, tool);
  EXPECT_EQ(echoOf(post(request("3", "initialize"))).id, json::value(3));
}

TEST_F(McpEndpoint, ChildThatCrashesBetweenMessagesIsLoggedAndReplaced) {
  start();
  const Echo crashed = echoOf(post(request("1", "test/crash")));
  ASSERT_TRUE(server_->waitForLog("vellix mcp exited: exit status 3 stderr=boom"));
  const auto lines = server_->logLinesWith("vellix mcp exited:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("vellix mcp exited: exit status 3 stderr=boom")) << lines[0];

  // The end of its output was seen: the next message starts a new one.
  const Echo fresh = echoOf(post(request("3", "tools/list")));
  EXPECT_NE(fresh.pid, crashed.pid);
  EXPECT_EQ(fresh.seen, 4);
}

TEST_F(McpEndpoint, ChildThatLeavesOneRequestUnansweredIsToldAndServesOn) {
  start({{"VELLIX_TIMEOUT_SECONDS", "1"}});
  const Echo before = echoOf(post(request("1", "x")));
  EXPECT_EQ(post(request("2", "test/hang")).body,
            errorReply(-32603, "vellix mcp did not answer in time", "2"));
  // The child was told of the cancellation and pinged, and answers still.
  const Echo after = echoOf(post(request("3", "x")));
  EXPECT_EQ(after.id, json::value(3));
  EXPECT_EQ(after.pid, before.pid);
  EXPECT_EQ(after.seen, before.seen + 4);
}

TEST_F(McpEndpoint, ChildThatStopsAnsweringIsKilledAndReplaced) {
  start({{"VELLIX_TIMEOUT_SECONDS", "1"}});
  const Echo before = echoOf(post(request("1", "x")));
  const auto frozen = std::chrono::steady_clock::now();
  EXPECT_EQ(post(request("2", "test/freeze")).body,
            errorReply(-32603, "vellix mcp did not answer in time", "2"));
  // Its ping is left unanswered a limit later too.
  EXPECT_TRUE(server_->waitForLog("vellix mcp exited: signal: killed stderr="));
  EXPECT_GE(std::chrono::steady_clock::now() - frozen, std::chrono::milliseconds(1900));
  // A late reply of the old child can never reach this one.
  const Echo after = echoOf(post(request("3", "x")));
  EXPECT_EQ(after.id, json::value(3));
  EXPECT_NE(after.pid, before.pid);
  EXPECT_EQ(after.seen, 4);
}

TEST_F(McpEndpoint, EachMessageHasTheWholeTimeLimitFromItsOwnStart) {
  // The limit is kept by one timer for all messages; a message sent while it
  // is still set for an earlier one must not inherit that one's deadline.
  start({{"VELLIX_TIMEOUT_SECONDS", "4"}});
  const auto begin = std::chrono::steady_clock::now();
  const Echo first = echoOf(post(request("1", "x")));
  int id = 2;
  while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(2)) {
    EXPECT_EQ(echoOf(post(request(std::to_string(id), "x"))).id, json::value(id));
    ++id;
  }
  const Echo slow = echoOf(post(request("0", "test/slow", R"({"ms":2500})")));
  EXPECT_EQ(slow.id, json::value(0));
  EXPECT_EQ(slow.pid, first.pid);
}

TEST_F(McpEndpoint, ALimitClampedToTheLongestMeansNoLimit) {
  start({{"VELLIX_TIMEOUT_SECONDS", "9300000000"}});
  const Echo slow = echoOf(post(request("1", "test/slow", R"({"ms":300})")));
  EXPECT_EQ(slow.id, json::value(1));
}

TEST_F(McpEndpoint, ChildOutputThatEndsWithoutAReplyFailsTheCall) {
  start();
  // A message with an id that the child takes for a notification would
  // hang; one that ends the child's output ends the call instead.
  const Echo before = echoOf(post(request("1", "x")));
  ASSERT_EQ(::kill(static_cast<pid_t>(before.pid), SIGKILL), 0);
  ASSERT_TRUE(server_->waitForLog("vellix mcp exited: signal: killed"));
  // The end of its output was seen: the next message starts a new one.
  EXPECT_NE(echoOf(post(request("3", "x"))).pid, before.pid);
}

struct LengthCase {
  std::string maxBodyBytes;
  std::size_t longest;  // the longest reply line that passes, line feed included
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << "VELLIX_MAX_BODY=" << c.maxBodyBytes; }

class McpReplyLength : public McpEndpoint, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(McpReplyLength, LongestLineIsTheLargerOfOneMebibyteAndMaxBodyBytes) {
  start({{"VELLIX_MAX_BODY", GetParam().maxBodyBytes}});
  const auto lengthRequest = [](const std::string& id, std::size_t bytes) {
    return request(id, "test/length", R"({"bytes":)" + std::to_string(bytes) + "}");
  };
  // Compared by size: a failure must not print megabytes.
  const Response half = post(lengthRequest("1", kMiB / 2));
  EXPECT_EQ(half.status, 200u);
  EXPECT_EQ(half.body.size(), kMiB / 2);
  EXPECT_TRUE(half.body.starts_with(R"({"id":1,)"));
  const Response longest = post(lengthRequest("2", GetParam().longest - 1));
  EXPECT_EQ(longest.status, 200u);
  EXPECT_EQ(longest.body.size(), GetParam().longest - 1);
  EXPECT_TRUE(longest.body.starts_with(R"({"id":2,)"));
  const Echo before = echoOf(post(request("3", "x")));

  // One byte more fails that call alone: the line is skipped, and the
  // child serves on.
  EXPECT_EQ(post(lengthRequest("4", GetParam().longest)).body,
            errorReply(-32603, "vellix mcp reply line too long", "4"));
  const Echo after = echoOf(post(request("5", "x")));
  EXPECT_EQ(after.pid, before.pid);
  EXPECT_EQ(after.seen, before.seen + 2);
  EXPECT_TRUE(server_->logLinesWith("vellix mcp exited").empty());
}

INSTANTIATE_TEST_SUITE_P(BothSettings, McpReplyLength,
                         ::testing::Values(LengthCase{"1000", kMiB},
                                           LengthCase{"1572864", kMiB + kMiB / 2}));

TEST_F(McpEndpoint, ConcurrentClientsEachGetTheirOwnReply) {
  start();
  constexpr int kClients = 48;
  std::vector<std::future<Response>> replies;
  for (int i = 0; i < kClients; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] {
      // Some replies are slow, so that messages queue behind them.
      return post(
          request(std::to_string(1000 + i), i % 8 == 0 ? "test/slow" : "x", R"({"ms":20})"));
    }));
  }
  std::set<std::int64_t> seen;
  for (int i = 0; i < kClients; ++i) {
    const Echo echo = echoOf(replies[static_cast<std::size_t>(i)].get());
    EXPECT_EQ(echo.id, json::value(1000 + i));
    seen.insert(echo.seen);
  }
  // One child took every message, one at a time.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kClients));
}

TEST_F(McpEndpoint, KeepAliveConnectionsServeEveryRouteAroundTheirMessages) {
  // A connection that has carried a message is served on the bridge's loop
  // from then on; requests already sent behind the message go with it.
  start();
  auto converse = [this](int client) {
    HttpClient connection(server_->port());
    for (int round = 0; round < 3; ++round) {
      const int id = 100 * client + round;
      EXPECT_EQ(echoOf(connection.request("POST", "/mcp", request(std::to_string(id), "x"))).id,
                json::value(id));
      const std::string next = request(std::to_string(10 * id), "x");
      const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/x"})";
      connection.sendRaw("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                         std::to_string(next.size()) + "\r\n\r\n" + next +
                         "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
                         "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                         std::to_string(notification.size()) + "\r\n\r\n" + notification);
      EXPECT_EQ(echoOf(connection.readResponse()).id, json::value(10 * id));
      const Response health = connection.readResponse();
      EXPECT_EQ(health.status, 200u);
      EXPECT_FALSE(health.closed);
      EXPECT_EQ(connection.readResponse().status, 202u);
      EXPECT_EQ(connection.request("GET", "/mcp").status, 200u);
      EXPECT_EQ(connection.request("GET", "/health").status, 200u);
    }
  };
  std::vector<std::future<void>> clients;
  for (int client = 1; client <= 4; ++client) {
    clients.push_back(std::async(std::launch::async, converse, client));
  }
  for (auto& client : clients) client.get();
}

}  // namespace
}  // namespace nv::test
