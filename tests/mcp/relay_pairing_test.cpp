// Replies reach the client that asked, whatever else the MCP child writes:
// the real service with a chatty stand-in child (fake_mcp_child.cpp).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "base/capped_log.h"
#include "mcp/mcp_fixture.h"

namespace nv::test {
namespace {

// Params that make the child write `lines` before its reply.
std::string writingFirst(const std::vector<std::string>& lines) {
  json::array texts;
  for (const std::string& line : lines) texts.emplace_back(line);
  return json::serialize(json::object{{"before", texts}});
}

const std::string kLogNotification =
    R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"x"}})";

TEST_F(McpEndpoint, ALogNotificationBeforeAReplyShiftsNoLaterReply) {
  start();
  // The child logs once before its second reply; each ping still gets its
  // own reply, with text and number ids alike.
  for (const char* ids : {R"("a1" "b2" "c3" "d4" "e5")", "1 2 3 4 5"}) {
    std::istringstream idList(ids);
    std::string id;
    for (int i = 0; idList >> id; ++i) {
      const std::string params = i == 1 ? writingFirst({kLogNotification}) : "{}";
      EXPECT_EQ(echoOf(post(request(id, "ping", params))).id, json::parse(id)) << id;
    }
  }
  // The one caller with the child asked for no log messages.
  EXPECT_TRUE(server_->waitForLog("vellix mcp: dropped a log message its caller did not ask for"));
}

TEST_F(McpEndpoint, NoLineButTheReplyToItsIdReachesACaller) {
  start();
  const std::string lines[] = {
      kLogNotification,
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":7,"progress":1}})",
      R"({"jsonrpc":"2.0","id":6,"result":{"stale":true}})",
      R"({"jsonrpc":"2.0","id":"$ID","result":{"text id":true}})",  // the request's is a number
      R"({"jsonrpc":"2.0","id":null,"result":{}})",  // only an error may have a null id
      R"({"jsonrpc":"2.0","id":$ID})",               // neither result nor error
      R"([{"jsonrpc":"2.0","id":$ID,"result":{}}])",
      R"({"jsonrpc":"2.0","id":$ID,"result":)",
      R"({"jsonrpc":"2.0","id":$ID,"id":$ID,"result":{}})",  // a repeated member
      "",
      "not json",
  };
  for (const std::string& line : lines) {
    const std::string body = request("7", "x", writingFirst({line}));
    const Echo echo = echoOf(post(body));
    EXPECT_EQ(echo.id, json::value(7)) << line;
    EXPECT_EQ(json::parse(echo.line), asCarried(body, echo.line)) << line;
  }
  // The same number written otherwise is the same id; the caller gets its
  // own bytes in its place.
  EXPECT_EQ(post(request("7.0", "test/hang", writingFirst({R"({"id":$ID.0e0,"result":1})"}))).body,
            R"({"id":7.0,"result":1})");
}

TEST_F(McpEndpoint, AnErrorWithANullIdAnswersTheRequestInFlight) {
  start();
  // A child that could not read the request's id answers that way.
  const std::string error =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";
  const Response r = post(request(R"("q")", "test/hang", writingFirst({error})));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), kJsonType);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":"q","error":{"code":-32700,"message":"parse error"}})");
}

TEST_F(McpEndpoint, ConcurrentClientsOfAChattyChildEachGetTheirOwnReply) {
  start();
  constexpr int kClients = 24;
  const std::vector<std::string> chatter = {
      kLogNotification, R"({"jsonrpc":"2.0","id":"someone else","result":{}})", "noise"};
  std::vector<std::future<Response>> replies;
  for (int i = 0; i < kClients; ++i) {
    const std::string id = i % 2 == 0 ? std::to_string(i) : "\"c" + std::to_string(i) + "\"";
    replies.push_back(std::async(std::launch::async, [this, i, id, &chatter] {
      return post(request(id, "x", i % 3 == 2 ? writingFirst(chatter) : "{}"));
    }));
  }
  for (int i = 0; i < kClients; ++i) {
    const json::value id =
        i % 2 == 0 ? json::value(i) : json::value("c" + std::to_string(i));
    EXPECT_EQ(echoOf(replies[static_cast<std::size_t>(i)].get()).id, id) << i;
  }
}

TEST_F(McpEndpoint, TheChildsOwnRequestIsRefusedOnItsInput) {
  start();
  const Response r = post(request("1", "x", R"({"ask":"roots/list"})"));
  ASSERT_EQ(echoOf(r).id, json::value(1));
  EXPECT_EQ(json::parse(r.body).at("result").at("answer").as_string(),
            R"({"error":{"code":-32601,"message":"method not supported by this gateway: )"
            R"(roots/list"},"id":"ask-1","jsonrpc":"2.0"})");
  EXPECT_TRUE(server_->waitForLog(R"(vellix mcp: refused the request "roots/list" of vellix mcp)"));
}

TEST_F(McpEndpoint, AFloodOfStrayLinesLeavesTheLogShortAndTheBridgeUp) {
  // The cap holds per window of time, so the log may hold a window's worth
  // for each window this test has spanned, however slowly the machine runs.
  const auto began = std::chrono::steady_clock::now();
  const auto capped = [began] {
    const auto windows = 1 + (std::chrono::steady_clock::now() - began) / CappedLog::kWindow;
    return static_cast<std::size_t>(windows) * (CappedLog::kLinesPerWindow + 1);
  };
  start();
  const Echo first = echoOf(post(request("1", "x")));
  // A hundred thousand lines with a hundred requests among them: their
  // refusals fit the pipe, so the caller gets its reply.
  const Echo flooded =
      echoOf(post(request("2", "x", R"({"flood":100000,"requestEvery":1000})")));
  EXPECT_EQ(flooded.id, json::value(2));
  EXPECT_EQ(flooded.pid, first.pid);
  EXPECT_EQ(echoOf(post(request("3", "x"))).id, json::value(3));
  EXPECT_LE(server_->logLinesWith("vellix mcp:").size(), capped());

  // Requests alone, the child reading none of their refusals: it is reset
  // once they pile up, and the next message starts a new child.
  EXPECT_EQ(post(request("4", "x", R"({"flood":20000,"requestEvery":1})")).body,
            errorReply(-32603, "vellix mcp does not read its input", "4"));
  // Killed, or ended by the pipe closed under its flood.
  EXPECT_TRUE(server_->waitForLog("vellix mcp exited: "));
  const Echo fresh = echoOf(post(request("5", "x")));
  EXPECT_NE(fresh.pid, first.pid);
  EXPECT_LE(server_->logLinesWith("vellix mcp:").size(), capped());
}

TEST_F(McpEndpoint, AMessageWithoutAnIdIsANotificationWhateverItsMethod) {
  // The child answers no message without an id; were it sent as a call, it
  // would wait out this whole limit.
  start({{"VELLIX_TIMEOUT_SECONDS", "3600"}});
  for (const char* body : {R"({"jsonrpc":"2.0","method":"tools/list"})",
                           R"({"jsonrpc":"2.0","method":"notifications"})"}) {
    const Response r = post(body);
    EXPECT_EQ(r.status, 202u) << body;
    EXPECT_EQ(r.header("content-length"), "0");
    EXPECT_EQ(r.body, "");
  }
  // After the gateway's initialize, notification and level, and the two.
  EXPECT_EQ(echoOf(post(request("1", "x"))).seen, 6);
}

// A progress notification for `token` (raw JSON).
std::string progressLine(const std::string& token, int progress) {
  return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" +
         token + R"(,"progress":)" + std::to_string(progress) + "}}";
}

std::string messageEvent(const std::string& data) { return "event: message\ndata: " + data + "\n\n"; }

// A request with progress token "t" whose child writes `lines` first
// ("$TOKEN" in them stands for the token as the child got it).
std::string requestWithProgress(const std::string& id, const std::string& method,
                                const std::vector<std::string>& lines) {
  std::string params = writingFirst(lines);
  params.insert(1, R"("_meta":{"progressToken":"t"},)");
  return request(id, method, params);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST_F(McpEndpoint, ProgressReachesACallerThatTakesAnEventStreamAsItComes) {
  start({{"VELLIX_TIMEOUT_SECONDS", "5"}});
  const std::vector<std::string> chatter = {
      progressLine("$TOKEN", 1), progressLine(R"("t")", 1), progressLine("7", 1),
      kLogNotification, progressLine("$TOKEN", 2)};
  const std::string body = requestWithProgress("8", "x", chatter);
  const Response streamed = post(body, "/mcp", {{"Accept", "application/json, text/event-stream"}});
  EXPECT_EQ(streamed.status, 200u);
  EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
  EXPECT_EQ(streamed.header("transfer-encoding"), "chunked");
  EXPECT_FALSE(streamed.has("content-length"));
  const std::string progress =
      messageEvent(progressLine(R"("t")", 1)) + messageEvent(progressLine(R"("t")", 2));
  ASSERT_TRUE(streamed.body.starts_with(progress + "event: message\ndata: ")) << streamed.body;
  ASSERT_TRUE(streamed.body.ends_with("\n\n"));
  const std::string reply =
      streamed.body.substr(progress.size() + 21, streamed.body.size() - progress.size() - 23);
  const std::string line = echoOf(Response{200, {{"content-type", std::string(kJsonType)}}, reply}).line;
  EXPECT_EQ(json::parse(line), asCarried(body, line));

  // The stream's last event may be a failure too.
  const Response failed = post(requestWithProgress("9", "test/hang", {progressLine("$TOKEN", 1)}),
                               "/mcp", {{"Accept", "text/event-stream"}});
  EXPECT_EQ(failed.body,
            messageEvent(progressLine(R"("t")", 1)) +
                messageEvent(errorReply(-32603, "vellix mcp did not answer in time", "9")));

  // An HTTP/1.0 client knows no chunks: the end of the connection ends the
  // stream.
  HttpClient old(server_->port());
  old.sendRaw("POST /mcp HTTP/1.0\r\nAccept: text/event-stream\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string raw;
  for (std::string more = old.readSome(); !more.empty(); more = old.readSome()) raw += more;
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n")) << raw;
  EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\n\r\n" + progress + "event: message\ndata: {"), std::string::npos) << raw;
}

TEST_F(McpEndpoint, ACallerThatTakesNoEventStreamGetsItsReplyAlone) {
  start();
  const std::vector<std::string> chatter = {progressLine("$TOKEN", 1)};
  const Headers acceptsNoStream[] = {
      {},
      {{"Accept", "application/json"}},
      {{"Accept", "*/*"}},
      {{"Accept", "text/*"}},
      {{"Accept", "application/json, text/event-stream;q=0"}},
      {{"Accept", "text/event-stream; q=0.000"}},
      {{"Accept", "text/event-stream-x"}},
  };
  for (const Headers& headers : acceptsNoStream) {
    const std::string body = requestWithProgress("3", "x", chatter);
    const Response r = post(body, "/mcp", headers);
    const std::string line = echoOf(r).line;
    EXPECT_EQ(json::parse(line), asCarried(body, line));
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    EXPECT_FALSE(r.has("transfer-encoding"));
  }
  // A request that gets no progress is answered as always, whatever it
  // accepts: the reply is the same bytes with the same headers.
  for (const char* accept : {"text/event-stream", "application/json, text/event-stream;q=0.5"}) {
    const std::string body = requestWithProgress("4", "test/crlf", {});
    const Response r = post(body, "/mcp", {{"Accept", accept}});
    const std::string line = echoOf(r).line;
    EXPECT_EQ(json::parse(line), asCarried(body, line));
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    EXPECT_FALSE(r.has("transfer-encoding"));
    EXPECT_EQ(r.headers.size(), 3u);  // Content-Type, Content-Length, Date
  }
}

}  // namespace
}  // namespace nv::test
