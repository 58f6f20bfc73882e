// Many MCP calls at once on the one child: the real service with a child
// double that serves its requests side by side and answers out of order
// (concurrent_mcp_child.cpp), or strictly refuses what a second client's
// initialize would be.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mcp/mcp_fixture.h"

namespace nv::test {
namespace {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The id is spliced in as raw JSON text, so a string id must bring its own quotes: "7" sends a
// number and "\"late\"" a string. A non-empty meta goes in front of "name" and must end with its
// own comma, or the line does not parse.
std::string toolCall(const std::string& id, const std::string& arguments,
                     const std::string& meta = "") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{)" + meta +
         R"("name":"vellix","arguments":)" + arguments + "}}";
}

// The request id is raw JSON as in toolCall, which lets a test cancel request 5 under the spelling
// 5.0. The message has no id of its own, so it is a notification and the tests expect a bare 202
// for it.
std::string cancellation(const std::string& requestId) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         requestId + "}}";
}

// The steady clock does not jump when the system time is set, so the bounds on elapsed time stay
// meaningful.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class SideBySide : public McpEndpoint {
 protected:
  void startConcurrent(EnvMap env = {}) {
    env.emplace("VELLIX_BIN", NV_CONCURRENT_MCP_CHILD);
    start(std::move(env));
  }

  Response postAs(const std::string& session, const std::string& body) {
    return post(body, "/mcp", {{"Mcp-Session-Id", session}});
  }

  // What the child says it has read: every line, or every cancellation.
  json::array childSaw(const char* what) {
    // The question is itself a request that goes through the gateway, so it needs a living child
    // and is asked after the calls under test have been answered. A reply without result.seen
    // makes at() throw, which fails the test.
    const Response r = post(request("\"probe\"", what));
    return json::parse(r.body).at("result").at("seen").as_array();
  }

  // Whether a line the child has read holds `text`, asked up to `tries`
  // times while the child has not yet read it.
  bool childSawLineWith(const std::string& text, int tries = 200) {
    for (int i = 0; i < tries; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      for (const json::value& line : childSaw("test/lines")) {
        if (line.as_string().find(text) != json::string::npos) return true;
      }
    }
    return false;
  }

  // Sends a cancellation of `id` until `call` is answered, a generous while:
  // one that comes before the call is in flight names nothing. False when
  // the call is never answered.
  bool cancelUntilAnswered(std::future<Response>& call, const std::string& id) {
    for (int tries = 0; tries < 100; ++tries) {
      if (call.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) return true;
      EXPECT_EQ(post(cancellation(id)).status, 202u);
    }
    return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Lets the child's calls that hold `name` answer.
  void release(const std::string& name) {
    const Response r = post(request("\"release\"", "test/release", R"({"name":")" + name + "\"}"));
    EXPECT_EQ(json::parse(r.body).at("result").at("released"), json::value(name)) << r.body;
  }
};

// Ids are checked as text because 18446744073709551617 is 2^64 + 1: it fits no 64-bit integer and
// loses digits in a double, so a gateway that parsed and reprinted ids would be caught here.
TEST_F(SideBySide, EachCallerGetsItsOwnReplyWithItsOwnIdBytes) {
  startConcurrent();
  // Every client calls its request 1, spelt four ways; the child answers
  // them in an order of its own.
  const std::string ids[] = {"1", "\"1\"", "1.0", "18446744073709551617"};
  constexpr int kClients = 24;
  std::vector<std::future<Response>> replies;
  std::vector<std::string> bodies;
  // Client i asks for a delay of (24 - i) * 10 ms, 240 ms for client 0 and 10 ms for client 23, so
  // later requests tend to be answered first. With i % 4, six clients share each spelling of the
  // id.
  for (int i = 0; i < kClients; ++i) {
    bodies.push_back(request(ids[i % 4], "x",
                             R"({"n":)" + std::to_string(i) + R"(,"ms":)" +
                                 std::to_string((kClients - i) * 10) + "}"));
    // launch::async sends each request from its own thread at once; a deferred call would not
    // start before its get(), and the requests would run one by one. The lambda holds a copy of
    // the body because the vector may move its strings as it grows.
    replies.push_back(std::async(std::launch::async, [this, body = bodies.back()] { return post(body); }));
  }
  for (int i = 0; i < kClients; ++i) {
    const Response r = replies[static_cast<std::size_t>(i)].get();
    ASSERT_EQ(r.status, 200u);
    const json::value reply = json::parse(r.body);
    const std::string line(reply.at("result").at("line").as_string());
    // The child saw the request under an id of the gateway's, and nothing
    // else changed.
    const json::value seen = json::parse(line);
    EXPECT_TRUE(seen.at("id").is_number()) << line;
    EXPECT_EQ(seen.at("params").at("n"), json::value(i));
    json::value sent = json::parse(bodies[static_cast<std::size_t>(i)]);
    // Putting the child's id into the sent request leaves the id as the one permitted difference,
    // so this equality covers the method and all parameters.
    sent.as_object()["id"] = seen.at("id");
    EXPECT_EQ(seen, sent);
    // Compared as bytes and not as parsed JSON, so an id of 1.0 that came back as 1 would fail.
    // The line is serialized again because the reply holds it as an escaped JSON string.
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":)" + ids[i % 4] + R"(,"result":{"line":)" +
                          json::serialize(json::string(line)) + "}}");
  }
}

// All eight calls share the id 7 and the token "t", so neither tells the callers apart. The tag,
// c0 to c7, is what shows the test whose call an event belongs to.
TEST_F(SideBySide, CollidingProgressTokensReachTheirOwnCallers) {
  startConcurrent();
  constexpr int kClients = 8;
  std::vector<std::future<Response>> replies;
  for (int i = 0; i < kClients; ++i) {
    const std::string body = toolCall(
        "7", R"({"command":"view","progress":2,"ms":100,"tag":"c)" + std::to_string(i) + "\"}",
        R"("_meta":{"progressToken":"t"},)");
    replies.push_back(std::async(std::launch::async, [this, body] {
      return post(body, "/mcp", {{"Accept", "application/json, text/event-stream"}});
    }));
  }
  for (int i = 0; i < kClients; ++i) {
    const Response r = replies[static_cast<std::size_t>(i)].get();
    ASSERT_EQ(r.header("content-type"), "text/event-stream") << r.body;
    const std::string tag = "c" + std::to_string(i);
    for (int progress = 1; progress <= 2; ++progress) {
      const std::string event =
          "event: message\ndata: " +
          json::serialize(json::object{{"jsonrpc", "2.0"},
                                       {"method", "notifications/progress"},
                                       {"params", json::object{{"progressToken", "t"},
                                                               {"progress", progress},
                                                               {"message", tag}}}}) +
          "\n\n";
      // The exact event text is searched for, so the token has to come back as the caller sent it,
      // whatever the child was given.
      EXPECT_NE(r.body.find(event), std::string::npos) << r.body;
    }
    // Its own two, and no other caller's.
    std::size_t events = 0;
    // The key is matched with its quotes, so the "event: message" lines do not count. Going on
    // from at + 1 steps past the match just found; without it the loop would not end.
    for (std::size_t at = r.body.find(R"("message":")"); at != std::string::npos;
         at = r.body.find(R"("message":")", at + 1)) {
      ++events;
    }
    EXPECT_EQ(events, 2u) << r.body;
  }
}

TEST_F(SideBySide, ACancellationReachesTheCallOfItsOwnSessionOnly) {
  startConcurrent();
  // Both calls are request 5; the child holds each until it is let go.
  auto first = std::async(std::launch::async, [&] {
    return postAs("session-a", toolCall("5", R"({"command":"view","hold":"a"})"));
  });
  auto second = std::async(std::launch::async, [&] {
    return postAs("session-b", toolCall("5", R"({"command":"view","hold":"b"})"));
  });
  ASSERT_TRUE(childSawLineWith(R"("hold":"a")"));
  ASSERT_TRUE(childSawLineWith(R"("hold":"b")"));
  // A session that sent no request 5, and no session at all while two hold
  // that id, match nothing.
  EXPECT_EQ(postAs("session-c", cancellation("5")).status, 202u);
  EXPECT_EQ(post(cancellation("5")).status, 202u);
  EXPECT_EQ(postAs("session-b", cancellation("5.0")).status, 202u);

  const Response cancelled = second.get();
  EXPECT_EQ(cancelled.body, errorReply(-32603, "request cancelled", "5"));
  // The other session's call is untouched: still with the child.
  EXPECT_NE(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  release("a");
  const Response answered = first.get();
  EXPECT_EQ(json::parse(answered.body).at("id"), json::value(5)) << answered.body;
  EXPECT_TRUE(json::parse(answered.body).at("result").is_object()) << answered.body;
  // The child heard of one cancellation, under the gateway's id of
  // session-b's call.
  std::string idOfSecond;
  for (const json::value& line : childSaw("test/lines")) {
    if (line.as_string().find(R"("hold":"b")") != json::string::npos) {
      idOfSecond = json::serialize(json::parse(line.as_string()).at("id"));
    }
  }
  const json::array cancels = childSaw("test/cancels");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].as_string(), idOfSecond);
  EXPECT_TRUE(server_->waitForLog("vellix mcp: dropped a cancellation that names no request"));
}

TEST_F(SideBySide, ACancelledCallThatWaitsIsTakenOutBeforeItReachesTheChild) {
  startConcurrent({{"VELLIX_MCP_INFLIGHT", "1"}});
  auto busy = std::async(std::launch::async, [&] { return post(request("1", "x", R"({"ms":1000})")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto queued =
      std::async(std::launch::async, [&] { return post(request("9", "x", R"({"queued":true})")); });
  ASSERT_TRUE(cancelUntilAnswered(queued, "9"));
  EXPECT_EQ(queued.get().body, errorReply(-32603, "request cancelled", "9"));
  EXPECT_EQ(json::parse(busy.get().body).at("id"), json::value(1));
  for (const json::value& line : childSaw("test/lines")) {
    EXPECT_EQ(line.as_string().find("queued"), std::string::npos) << line;
  }
  EXPECT_TRUE(childSaw("test/cancels").empty());
}

TEST_F(SideBySide, ACancelledCallAtTheGateGivesUpItsPlaceThere) {
  startConcurrent();
  // a holds x.docx and d holds z.docx with the child until they are let go.
  auto a = std::async(std::launch::async, [&] {
    return post(toolCall("1", R"({"command":"add","file":"x.docx","hold":"a"})"));
  });
  auto d = std::async(std::launch::async, [&] {
    return post(toolCall("4", R"({"command":"add","file":"z.docx","hold":"d"})"));
  });
  ASSERT_TRUE(childSawLineWith(R"("hold":"a")"));
  ASSERT_TRUE(childSawLineWith(R"("hold":"d")"));
  // b needs both and waits for x.docx. Were its place kept, its turn would
  // come when a ends, and it would then hold x.docx while it waits for d.
  auto b = std::async(std::launch::async, [&] {
    return post(toolCall("2", R"({"command":"add","file":["x.docx","z.docx"],"tag":"b"})"));
  });
  ASSERT_TRUE(cancelUntilAnswered(b, "2"));
  EXPECT_EQ(b.get().body, errorReply(-32603, "request cancelled", "2"));

  auto c = std::async(std::launch::async, [&] {
    return post(toolCall("3", R"({"command":"add","file":"x.docx"})"));
  });
  release("a");
  EXPECT_EQ(json::parse(a.get().body).at("id"), json::value(1));
  // c is carried once a ends, while d still holds z.docx.
  const bool cAnswered = c.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(cAnswered);
  EXPECT_NE(d.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  release("d");
  EXPECT_EQ(json::parse(d.get().body).at("id"), json::value(4));
  ASSERT_TRUE(cAnswered);
  EXPECT_EQ(json::parse(c.get().body).at("id"), json::value(3));
  EXPECT_FALSE(childSawLineWith(R"("tag":"b")", 1));
  EXPECT_TRUE(childSaw("test/cancels").empty());
}

TEST_F(SideBySide, ALateCallLeavesTheOthersAloneAndKeepsItsLockUntilTheChildAnswers) {
  startConcurrent({{"VELLIX_TIMEOUT_SECONDS", "2"}});
  const Clock::time_point start = Clock::now();
  auto late = std::async(std::launch::async, [&] {
    return post(toolCall("\"late\"", R"({"command":"add","file":"a.docx","ms":3500})"));
  });
  ASSERT_TRUE(childSawLineWith(R"("ms":3500)"));
  // Other calls go on beside it.
  EXPECT_EQ(json::parse(post(request("2", "x")).body).at("id"), json::value(2));
  EXPECT_NE(late.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  EXPECT_EQ(late.get().body, errorReply(-32603, "vellix mcp did not answer in time", "\"late\""));
  EXPECT_GE(secondsSince(start), 1.9);
  // The child may still be writing a.docx: a writer of it waits until the
  // child has answered the late call, and a reader of another goes ahead.
  auto sameDocument = std::async(std::launch::async, [&] {
    return post(toolCall("3", R"({"command":"add","file":"a.docx"})"));
  });
  const Response otherDocument = post(toolCall("4", R"({"command":"add","file":"b.docx"})"));
  EXPECT_EQ(json::parse(otherDocument.body).at("id"), json::value(4)) << otherDocument.body;
  EXPECT_LT(secondsSince(start), 3.3);
  const Response afterIt = sameDocument.get();
  EXPECT_EQ(json::parse(afterIt.body).at("id"), json::value(3)) << afterIt.body;
  EXPECT_GE(secondsSince(start), 3.4);
  // The child was told, under the gateway's id, and lives on.
  EXPECT_EQ(childSaw("test/cancels").size(), 1u);
  EXPECT_TRUE(server_->logLinesWith("vellix mcp exited").empty());
}

TEST_F(SideBySide, AChildThatAnswersItsPingIsNotResetForACallItLeavesUnanswered) {
  startConcurrent({{"VELLIX_TIMEOUT_SECONDS", "1"}});
  const std::string first = post(request("1", "initialize")).body;
  EXPECT_EQ(post(toolCall("2", R"({"command":"add","file":"a.docx","hold":"never"})")).body,
            errorReply(-32603, "vellix mcp did not answer in time", "2"));
  // One limit after the cancellation, its lock goes, and that is logged.
  EXPECT_TRUE(server_->waitForLog("vellix mcp: let go of the document locks of a request "
                                  "cancelled 1 s ago, which it has not answered"));
  const Response same = post(toolCall("3", R"({"command":"add","file":"a.docx"})"));
  EXPECT_EQ(json::parse(same.body).at("id"), json::value(3)) << same.body;
  const std::string second = post(request("1", "initialize")).body;
  EXPECT_EQ(json::parse(first).at("result").at("pid"), json::parse(second).at("result").at("pid"));
  EXPECT_TRUE(server_->logLinesWith("vellix mcp exited").empty());
}

TEST_F(SideBySide, AnOverLongReplyFailsItsOwnCallOnly) {
  startConcurrent();
  // This call is still running on the same child when the reply of 3000000 bytes comes in. It can
  // succeed if the gateway drops that line and reads on, but not if it resets the child.
  auto other = std::async(std::launch::async, [&] { return post(request("1", "x", R"({"ms":300})")); });
  EXPECT_EQ(post(request("\"big\"", "test/long", R"({"bytes":3000000})")).body,
            errorReply(-32603, "vellix mcp reply line too long", "\"big\""));
  EXPECT_EQ(json::parse(other.get().body).at("id"), json::value(1));
  EXPECT_EQ(json::parse(post(request("2", "x")).body).at("id"), json::value(2));
  EXPECT_TRUE(server_->logLinesWith("vellix mcp exited").empty());
  EXPECT_TRUE(server_->waitForLog("vellix mcp: skipped a line too long"));
}

TEST_F(SideBySide, AStrictToolSeesTheGatewayAsItsOneClientAcrossResets) {
  startConcurrent({{"VELLIX_TEST_STRICT", "1"}});
  const std::string init = request("1", "initialize", R"({"protocolVersion":"2024-11-05"})");
  const Response a = post(init);
  const Response b = post(init);
  for (const Response* r : {&a, &b}) {
    const json::value reply = json::parse(r->body);
    EXPECT_EQ(reply.at("id"), json::value(1));
    // Answered with the version asked for; the child keeps the gateway's.
    EXPECT_EQ(reply.at("result").at("protocolVersion"), json::value("2024-11-05"));
    EXPECT_EQ(r->header("mcp-session-id").size(), 24u);
    EXPECT_EQ(r->header("mcp-session-id").find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_NE(a.header("mcp-session-id"), b.header("mcp-session-id"));
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202u);
  EXPECT_TRUE(json::parse(post(toolCall("2", R"({"command":"view"})")).body).at("result").is_object());
  // The child heard one initialize, the gateway's, and its notification.
  const json::array lines = childSaw("test/lines");
  ASSERT_GE(lines.size(), 3u);
  const json::value own = json::parse(lines[0].as_string());
  EXPECT_EQ(own.at("method"), json::value("initialize"));
  EXPECT_EQ(own.at("params"), json::parse(R"({"protocolVersion":"2025-06-18","capabilities":{},)"
                                          R"("clientInfo":{"name":"nubora-vellix","version":"1.0.0"}})"));
  EXPECT_EQ(json::parse(lines[1].as_string()),
            json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));

  const auto pid = json::parse(a.body).at("result").at("pid").as_int64();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(server_->waitForLog("vellix mcp exited: signal: killed"));
  // No client initializes again; the next child has its initialize all the same.
  const Response after = post(toolCall("3", R"({"command":"view"})"));
  EXPECT_TRUE(json::parse(after.body).at("result").is_object()) << after.body;
}

TEST_F(SideBySide, ABadIdIsRefusedAtOnceAndReachesNoChild) {
  startConcurrent();
  // These are valid JSON but not accepted as ids. The "bad" parameter marks each request for the
  // search through the child's lines below.
  for (const char* id : {R"({"a":1})", "true", "false", "[1]", "[]"}) {
    EXPECT_EQ(post(request(id, "x", R"({"bad":true})")).body,
              errorReply(-32600, "invalid request id"))
        << id;
  }
  for (const json::value& line : childSaw("test/lines")) {
    EXPECT_EQ(line.as_string().find("bad"), std::string::npos) << line;
  }
}

TEST_F(SideBySide, OneInFlightKeepsOneAtATimeAndALateCallGivesUpTheLane) {
  startConcurrent({{"VELLIX_MCP_INFLIGHT", "1"}, {"VELLIX_TIMEOUT_SECONDS", "2"}});
  const Clock::time_point start = Clock::now();
  auto a = std::async(std::launch::async, [&] { return post(request("1", "x", R"({"ms":600})")); });
  auto b = std::async(std::launch::async, [&] { return post(request("2", "x", R"({"ms":600})")); });
  EXPECT_EQ(json::parse(a.get().body).at("id"), json::value(1));
  EXPECT_EQ(json::parse(b.get().body).at("id"), json::value(2));
  EXPECT_GE(secondsSince(start), 1.15);

  EXPECT_EQ(post(request("3", "test/hang")).body,
            errorReply(-32603, "vellix mcp did not answer in time", "3"));
  // The lane is free again at once, with the same child.
  const Clock::time_point after = Clock::now();
  EXPECT_EQ(json::parse(post(request("4", "x")).body).at("id"), json::value(4));
  EXPECT_LT(secondsSince(after), 1.0);
  EXPECT_TRUE(server_->logLinesWith("vellix mcp exited").empty());
}

TEST_F(SideBySide, DeleteEndsAKnownSessionOnly) {
  startConcurrent();
  const std::string session = post(request("1", "initialize")).header("mcp-session-id");
  ASSERT_FALSE(session.empty());
  const auto remove = [&](const Headers& headers) {
    return fetch(server_->port(), "DELETE", "/mcp", "", headers).status;
  };
  EXPECT_EQ(remove({{"Mcp-Session-Id", "x"}}), 404u);
  EXPECT_EQ(remove({}), 404u);
  EXPECT_EQ(remove({{"Mcp-Session-Id", session}}), 204u);
  EXPECT_EQ(remove({{"Mcp-Session-Id", session}}), 404u);
  // An ended session is served as one the gateway does not know.
  EXPECT_EQ(postAs(session, request("2", "tools/list")).status, 200u);
}

}  // namespace
}  // namespace nv::test
