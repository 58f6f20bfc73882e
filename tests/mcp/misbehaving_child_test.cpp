// The gateway under children that follow MCP or misbehave, each against
// several clients at once: a child that stays silent, one that crashes at
// its start.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/mcp_fixture.h"

namespace nv::test {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The failure a message gets while the child's start is held back.
const std::regex kHeldBack(
    R"(\{"error":\{"code":-32603,"message":"vellix mcp keeps failing: the next start is in )"
    R"(([0-9]+\.[0-9]) s"\},"id":[0-9]+,"jsonrpc":"2.0"\})");

class MisbehavingChild : public McpEndpoint {
 protected:
  void startConcurrent(EnvMap env = {}) {
    env.emplace("VELLIX_BIN", NV_CONCURRENT_MCP_CHILD);
    start(std::move(env));
  }
};

TEST_F(MisbehavingChild, CallsThatArriveTogetherAreEachAnsweredAtTheirLimit) {
  startConcurrent({{"VELLIX_TIMEOUT_SECONDS", "2"}});
  // The child answers, then stays silent to eight calls at once.
  EXPECT_EQ(json::parse(post(request("1", "x")).body).at("id"), json::value(1));
  constexpr int kCalls = 8;
  std::vector<std::future<std::pair<Response, double>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] {
      const Clock::time_point sent = Clock::now();
      Response r = post(request(std::to_string(100 + i), "test/hang"));
      return std::make_pair(std::move(r), secondsSince(sent));
    }));
  }
  for (int i = 0; i < kCalls; ++i) {
    const auto [r, seconds] = calls[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(r.body,
              errorReply(-32603, "vellix mcp did not answer in time", std::to_string(100 + i)));
    EXPECT_GE(seconds, 1.9) << i;
    // Its own limit and the timer's slack; a deadline pushed by another's
    // expiry would come a whole limit later.
    EXPECT_LT(seconds, 3.5) << i;
  }
}

TEST_F(MisbehavingChild, AChildThatCrashesAtOnceIsHeldBackAndEveryMessageIsAnsweredAtOnce) {
  const std::string crash = home_.path() + "/crash-at-start";
  {
    std::FILE* marker = std::fopen(crash.c_str(), "w");
    ASSERT_NE(marker, nullptr);
    std::fclose(marker);
  }
  start({{"VELLIX_TEST_EXIT_IF", crash}});
  const Clock::time_point start = Clock::now();
  constexpr int kClients = 4;
  constexpr int kEach = 10;
  std::vector<std::future<std::vector<std::pair<std::string, double>>>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [this, c] {
      std::vector<std::pair<std::string, double>> answers;
      for (int i = 0; i < kEach; ++i) {
        const Clock::time_point sent = Clock::now();
        std::string body = post(request(std::to_string(c * 100 + i), "x")).body;
        answers.emplace_back(std::move(body), secondsSince(sent));
      }
      return answers;
    }));
  }
  int heldBack = 0;
  std::string lastHold;
  for (auto& client : clients) {
    for (const auto& [body, seconds] : client.get()) {
      // Answered at once: the start of a child and its end, never the hold.
      EXPECT_LT(seconds, 2.0) << body;
      std::smatch held;
      if (std::regex_match(body, held, kHeldBack)) {
        ++heldBack;
        lastHold = body;
        EXPECT_LE(std::stod(held[1]), 30.0) << body;
      } else {
        EXPECT_NE(body.find(R"({"error":{"code":-32603,"message":"vellix mcp )"), std::string::npos)
            << body;
      }
    }
  }
  EXPECT_GT(heldBack, 0);
  // The first child and its replacement at once, then at most a few more,
  // each after a doubled delay: far from a start per message.
  ASSERT_TRUE(server_->waitForLogLines("vellix mcp exited: exit status 3 stderr=boom", 2));
  ASSERT_LT(secondsSince(start), 60.0);
  EXPECT_LE(server_->logLinesWith("vellix mcp exited:").size(), 10u);

  // Once the tool starts well, the first message after the hold is served
  // by a fresh child as ever.
  ASSERT_EQ(std::remove(crash.c_str()), 0);
  std::smatch held;
  const std::string waitFor = post(request("7", "x")).body;
  if (std::regex_match(waitFor, held, kHeldBack)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(
        static_cast<long>(std::stod(held[1]) * 1000) + 100));
  }
  const Echo echo = echoOf(post(request("8", "x")));
  EXPECT_EQ(echo.id, json::value(8));
}

// A tool call on `file` that the child holds until it is cancelled, with
// one progress notification first, from session `session`.
std::string heldCall(const std::string& session, const std::string& file) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"_meta":{"progressToken":"p"},)"
      R"("name":"vellix","arguments":{"command":"add","file":")" +
      file + R"(","hold":"never","progress":1}}})";
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Accept: application/json, text/event-stream\r\nMcp-Session-Id: " +
         session + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(MisbehavingChild, CancelledCallsThatTheChildNeverAnswersGiveUpTheirPlacesAtOnce) {
  constexpr int kPlaces = 4;
  startConcurrent({{"VELLIX_MCP_INFLIGHT", std::to_string(kPlaces)}, {"VELLIX_TIMEOUT_SECONDS", "30"}});
  // Every place is taken by a call the child will drop once cancelled; the
  // first progress of each shows that it is with the child.
  std::vector<std::unique_ptr<HttpClient>> held;
  for (int i = 0; i < kPlaces; ++i) {
    held.push_back(std::make_unique<HttpClient>(server_->port()));
    held.back()->sendRaw(heldCall("s" + std::to_string(i), "d" + std::to_string(i) + ".docx"));
    std::string seen;
    while (seen.find("event: message") == std::string::npos) {
      const std::string more = held.back()->readSome();
      ASSERT_FALSE(more.empty()) << seen;
      seen += more;
    }
  }
  for (int i = 0; i < kPlaces; ++i) {
    const std::string cancel =
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})";
    EXPECT_EQ(post(cancel, "/mcp", {{"Mcp-Session-Id", "s" + std::to_string(i)}}).status, 202u);
  }
  // Each caller is told at once, on its stream.
  for (auto& client : held) {
    std::string rest;
    while (rest.find("0\r\n\r\n") == std::string::npos) {
      const std::string more = client->readSome();
      ASSERT_FALSE(more.empty()) << rest;
      rest += more;
    }
    EXPECT_NE(rest.find(errorReply(-32603, "request cancelled", "1")), std::string::npos) << rest;
  }
  // Another client's calls find a place at once, and no child is killed.
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 2 * kPlaces; ++i) {
    const Response r = post(request(std::to_string(10 + i), "x"));
    EXPECT_EQ(json::parse(r.body).at("id"), json::value(10 + i)) << r.body;
  }
  EXPECT_LT(secondsSince(start), 10.0);
  const Response cancels = post(request("\"probe\"", "test/cancels"));
  EXPECT_EQ(json::parse(cancels.body).at("result").at("seen").as_array().size(),
            static_cast<std::size_t>(kPlaces));
  EXPECT_TRUE(server_->logLinesWith("vellix mcp exited").empty());
}

TEST_F(MisbehavingChild, MessagesPastTheBoundInBytesAreBusyAndWhatTheyHeldComesBack) {
  // Room for about three calls of a mebibyte at a time; the child takes a
  // while over each.
  startConcurrent({{"VELLIX_MCP_MAX_BYTES", std::to_string(3 * kMiB + kMiB / 2)}});
  const std::string padding(kMiB - 256, 'p');
  const auto bigCall = [&](int id) {
    return request(std::to_string(id), "x", R"({"ms":1500,"pad":")" + padding + "\"}");
  };
  constexpr int kCalls = 8;
  std::vector<std::future<Response>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] { return post(bigCall(i)); }));
  }
  int busy = 0;
  int answered = 0;
  for (int i = 0; i < kCalls; ++i) {
    const Response r = calls[static_cast<std::size_t>(i)].get();
    if (r.body == errorReply(-32603, "tool runs are busy", std::to_string(i))) {
      ++busy;
    } else {
      EXPECT_EQ(json::parse(r.body).at("id"), json::value(i)) << r.body.substr(0, 200);
      ++answered;
    }
  }
  EXPECT_GT(busy, 0);
  EXPECT_GT(answered, 0);
  EXPECT_LE(answered, 3 + 3);  // at most three at a time, in two rounds at most
  // Everything was given back: three at once fit again.
  std::vector<std::future<Response>> again;
  for (int i = 0; i < 3; ++i) {
    again.push_back(std::async(std::launch::async, [&, i] { return post(bigCall(100 + i)); }));
  }
  for (int i = 0; i < 3; ++i) {
    const Response r = again[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(json::parse(r.body).at("id"), json::value(100 + i)) << r.body.substr(0, 200);
  }
}

TEST_F(MisbehavingChild, EveryValidReplyReachesItsCallerAndOneTooDeepIsToldAtOnce) {
  startConcurrent({{"VELLIX_TIMEOUT_SECONDS", "60"}});
  const std::string atTheLimit(999, '[');
  const std::string deepest = atTheLimit + std::string(999, ']');
  struct Case {
    std::string method, params, reply;
  };
  // The top-level object is the first level: 999 arrays inside it are the
  // most the gateway reads.
  const std::vector<Case> cases = {
      {"test/deep", R"({"levels":999})", R"(,"result":)" + deepest + "}"},
      {"test/surrogate", "{}", R"(,"result":{"text":"a\ud800b"}})"},
      {"test/deep", R"({"levels":1500})", ""},
  };
  constexpr int kClients = 4;
  std::vector<std::future<void>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [&, c] {
      for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = std::to_string(c * 10 + static_cast<int>(i));
        const Clock::time_point sent = Clock::now();
        const Response r = post(request(id, cases[i].method, cases[i].params));
        if (cases[i].reply.empty()) {
          EXPECT_EQ(r.body, errorReply(-32603,
                                       "vellix mcp reply nested deeper than 1000 levels, the "
                                       "most the gateway reads",
                                       id));
          // At once, not when the time limit has passed.
          EXPECT_LT(secondsSince(sent), 20.0);
        } else {
          EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":)" + id + cases[i].reply)
              << r.body.substr(0, 200);
        }
      }
    }));
  }
  for (auto& client : clients) client.get();
  EXPECT_TRUE(server_->waitForLog("vellix mcp: skipped a line nested deeper than 1000 levels"));
  EXPECT_TRUE(server_->logLinesWith("vellix mcp exited").empty());
}

TEST_F(MisbehavingChild, AnIdOfAnySizeIsKeptByteForByte) {
  startConcurrent();
  for (const std::string id : {"1e11111111111", "-0.5E-99999999999", "123456789012345678901234567890"}) {
    const Response r = post(request(id, "x"));
    EXPECT_EQ(r.body.rfind(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)", 0), 0u) << r.body;
  }
}

}  // namespace
}  // namespace nv::test
