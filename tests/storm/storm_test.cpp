// Fault storms against the real service: many tools and clients misbehaving
// at once. After each storm the service must still answer, every MCP reply
// must have reached the request that caused it, and the service must hold
// no more descriptors, threads or child processes than before.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runner/tool_double.h"

namespace nv::test {
namespace {

namespace json = boost::json;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::string_view kTimedOut = R"({"error":"vellix command timed out","ok":false})";

std::string mcpRequest(std::int64_t id, const std::string& method,
                       const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":)" + params + "}";
}

std::string mcpError(std::int64_t id, const std::string& message) {
  return R"({"error":{"code":-32603,"message":")" + message + R"("},"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0"})";
}

std::string shortened(const std::string& text) {
  return text.size() <= 300 ? text : text.substr(0, 300) + "...";
}

enum class Answer { kOwnEcho, kOwnError, kOther };

// How `response` answered the MCP request `sent` whose id is `id`: with the
// child's echo of that very line, with a JSON-RPC error that carries that
// id, or otherwise (someone else's reply, or no reply at all).
Answer answerTo(std::int64_t id, const std::string& sent, const Response& response) {
  boost::system::error_code ec;
  const json::value reply = json::parse(response.body, ec);
  if (response.status != 200 || ec || !reply.is_object()) return Answer::kOther;
  const json::object& object = reply.as_object();
  const json::value* replyId = object.if_contains("id");
  if (replyId == nullptr || *replyId != json::value(id)) return Answer::kOther;
  if (const json::value* result = object.if_contains("result")) {
    const json::value* line =
        result->is_object() ? result->as_object().if_contains("line") : nullptr;
    if (line == nullptr || !line->is_string()) return Answer::kOther;
    // The child reads the request under the gateway's own id.
    json::value seen = json::parse(line->as_string(), ec);
    if (ec || !seen.is_object() || !seen.as_object().contains("id")) return Answer::kOther;
    json::value carried = json::parse(sent, ec);
    if (ec || !carried.is_object()) return Answer::kOther;
    carried.as_object()["id"] = seen.at("id");
    return seen == carried ? Answer::kOwnEcho : Answer::kOther;
  }
  const json::value* error = object.if_contains("error");
  return error != nullptr && error->is_object() ? Answer::kOwnError : Answer::kOther;
}

// How long the start of the MCP child is held back, by the failure a
// message got meanwhile ("the next start is in N.N s"), with a tenth of a
// second for rounding; nullopt for any other body.
std::optional<std::chrono::milliseconds> heldBackFor(const std::string& body) {
  static constexpr std::string_view kHeld = "vellix mcp keeps failing: the next start is in ";
  const std::size_t at = body.find(kHeld);
  if (at == std::string::npos) return std::nullopt;
  const double seconds = std::strtod(body.c_str() + at + kHeld.size(), nullptr);
  return std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 100);
}

// Sends `sent` to "/mcp" and expects the child's echo of it, or, when
// `mayFail`, a JSON-RPC error with its id.
void expectOwnReply(unsigned short port, std::int64_t id, const std::string& sent, bool mayFail) {
  const Response response = fetch(port, "POST", "/mcp", sent);
  const Answer answer = answerTo(id, sent, response);
  EXPECT_TRUE(answer == Answer::kOwnEcho || (mayFail && answer == Answer::kOwnError))
      << "request " << id << " got " << response.status << " " << shortened(response.body);
}

// Runs every job on a thread of its own, all at once, and waits for them.
void runAtOnce(const std::vector<std::function<void()>>& jobs) {
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  for (const auto& job : jobs) {
    threads.emplace_back([&job] {
      try {
        job();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "client failed: " << e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
}

// A request sent whole on a fresh connection that is then closed unread.
void sendAndLeave(unsigned short port, const std::string& raw) {
  HttpClient client(port);
  client.sendRaw(raw);
}

std::string postHead(const std::string& target, std::size_t contentLength) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(contentLength) +
         "\r\n\r\n";
}

class Storm : public ::testing::Test {
 protected:
  // Starts the service with the tool double, which serves "/mcp" too, and
  // takes the baseline once both kinds of tool use have happened.
  void start(EnvMap extra = {}) {
    extra["FAKE_VELLIX_MCP_CHILD"] = NV_FAKE_MCP_CHILD;
    server_ = std::make_unique<ServerProcess>(doubleEnv(home_, std::move(extra)));
    ASSERT_TRUE(server_->waitReady());
    health_ = fetch(port(), "GET", "/health").body;
    ASSERT_EQ(runCli(port(), {"view", "out:warm"}).status, 200u);
    expectOwnReply(port(), 1, mcpRequest(1, "x"), false);
    idleDescriptors(server_->pid());
    baseline_ = holdingsOf(server_->pid());
  }

  void TearDown() override {
    // What the tool left behind is not the service's; the test ends it.
    killProcessesIn(home_.path());
  }

  unsigned short port() const { return server_->port(); }

  // The service after a storm: it answers, a new MCP message gets its own
  // reply, and once things settle it holds nothing beyond the baseline but
  // the one MCP child that gave that reply. A storm may leave the child dead
  // or owing a reply, which fails the next message and resets the bridge,
  // so a few messages are allowed for the echo. A child that kept ending
  // soon after its start holds the next start back, and the message that
  // meets the hold says when it ends: the next one is sent then.
  void expectWholeAgain() {
    const Response health = fetch(port(), "GET", "/health");
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.body, health_);

    std::int64_t echoedBy = 0;
    for (std::int64_t id = 900000; id < 900003 && echoedBy == 0; ++id) {
      const std::string sent = mcpRequest(id, "x");
      const Response response = fetch(port(), "POST", "/mcp", sent);
      const Answer answer = answerTo(id, sent, response);
      ASSERT_NE(answer, Answer::kOther) << shortened(response.body);
      if (answer == Answer::kOwnEcho) {
        echoedBy = json::parse(response.body).at("result").at("pid").as_int64();
      } else if (const auto held = heldBackFor(response.body)) {
        std::this_thread::sleep_for(*held);
      }
    }
    ASSERT_NE(echoedBy, 0) << "no MCP message was answered after the storm";

    EXPECT_EQ(
        excessAfterSettling(server_->pid(), baseline_,
                            [echoedBy](const ChildInfo& child) { return child.pid == echoedBy; }),
        "");
  }

  TempDir home_;
  std::unique_ptr<ServerProcess> server_;
  std::string health_;
  Holdings baseline_;
};

// Tools that crash, hang until the limit kills them, flood standard error,
// write an MCP reply line far over the limit, exit between MCP messages or
// leave a process holding their pipes, all at once on both paths.
TEST_F(Storm, MisbehavingToolsOnBothPaths) {
  // The MCP time limit too: short, since a hung child holds up the queue,
  // yet long enough for a fresh child to answer, and to write more than a
  // reply line may hold, on a busy machine.
  // Room for every one-shot fault at once, so that each meets its limit.
  ASSERT_NO_FATAL_FAILURE(start({{"VELLIX_TIMEOUT_SECONDS", "4"}, {"VELLIX_MAX_RUNS", "32"}}));

  struct CliFault {
    std::vector<std::string> args;
    std::int64_t timeoutSeconds;
    std::string reply;  // empty: the flood, checked by size
  };
  const std::vector<CliFault> cliFaults = {
      {{"view", "err:dying", "kill:9"},
       60,
       R"({"ok":false,"exitCode":-1,"stdout":"","stderr":"dying"})"},
      {{"view", "out:half", "exit:3"},
       60,
       R"({"ok":false,"exitCode":3,"stdout":"half","stderr":""})"},
      {{"view", "sleep:60000"}, 1, std::string(kTimedOut)},
      {{"view", "out:x", "linger:60000"}, 1, std::string(kTimedOut)},
      {{"view", "flood:8"}, 120, ""},
  };
  // Each fault of the MCP child and the reply its own message gets; "" for
  // the child's echo. The message after a fault may fail through it, so the
  // faults go one at a time, each followed by a message that takes the
  // damage, while other clients' messages run between them.
  const std::string tooLong = R"({"bytes":)" + std::to_string(16 * kMiB) + "}";
  const std::vector<std::tuple<std::string, std::string, std::string>> mcpFaults = {
      {"test/crash", "{}", ""},
      {"test/hang", "{}", "vellix mcp did not answer in time"},
      // Its reply comes after the limit and must reach nobody.
      {"test/slow", R"({"ms":5000})", "vellix mcp did not answer in time"},
      {"test/length", tooLong, "vellix mcp reply line too long"},
      {"test/unended", "{}", ""},
      {"test/flood", R"({"mib":16})", ""},
      {"test/linger", R"({"ms":60000})", ""},
  };

  std::vector<std::function<void()>> jobs;
  for (std::size_t i = 0; i < 4 * cliFaults.size(); ++i) {
    const CliFault& fault = cliFaults[i % cliFaults.size()];
    jobs.emplace_back([this, &fault] {
      const Response response = runCli(port(), fault.args, fault.timeoutSeconds);
      if (!fault.reply.empty()) {
        EXPECT_EQ(response.body, fault.reply);
        return;
      }
      const ParsedResult flood = parseResult(response);
      EXPECT_EQ(flood.stdoutText.size(), 8 * kMiB);
      EXPECT_EQ(flood.stderrText.size(), 8 * kMiB);
    });
  }
  jobs.emplace_back([&] {
    std::int64_t id = 100;
    for (int round = 0; round < 2; ++round) {
      for (const auto& [method, params, failure] : mcpFaults) {
        const std::string sent = mcpRequest(++id, method, params);
        const Response response = fetch(port(), "POST", "/mcp", sent);
        // A child that ended soon after its start holds the next start
        // back: what comes meanwhile is told so at once.
        if (heldBackFor(response.body)) {
          EXPECT_EQ(answerTo(id, sent, response), Answer::kOwnError) << method;
        } else if (failure.empty()) {
          EXPECT_EQ(answerTo(id, sent, response), Answer::kOwnEcho)
              << method << ": " << shortened(response.body);
        } else {
          EXPECT_EQ(response.body, mcpError(id, failure)) << method;
        }
        ++id;
        expectOwnReply(port(), id, mcpRequest(id, "x"), true);
      }
    }
  });
  for (int lane = 0; lane < 3; ++lane) {
    jobs.emplace_back([this, lane] {
      for (std::int64_t id = 1000 * (lane + 1); id < 1000 * (lane + 1) + 15; ++id) {
        expectOwnReply(port(), id, mcpRequest(id, "x"), true);
      }
    });
  }
  runAtOnce(jobs);

  expectWholeAgain();
}

// Clients that go away mid-body, mid-reply, and while their MCP message is
// with the child; honest MCP clients between them must each get their own
// reply, never an abandoned one's.
TEST_F(Storm, ClientsThatLeaveEarly) {
  ASSERT_NO_FATAL_FAILURE(start());
  home_.write("big.html", std::string(16 * kMiB, 'p'));
  const std::string cliBodyText = cliBody({"view", "out:never"});

  const std::vector<std::function<void(int)>> leavers = {
      // Mid-body, with a length and chunked.
      [&](int) { sendAndLeave(port(), postHead("/api/cli", 100000) + cliBodyText.substr(0, 10)); },
      [&](int) { sendAndLeave(port(), postHead("/mcp", 100000) + R"({"jsonrpc":"2.0",)"); },
      [&](int) { sendAndLeave(port(), postHead("/api/mkdir", 5000) + R"({"pa)"); },
      [&](int) {
        sendAndLeave(port(),
                     "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "400\r\n{\"jsonrpc\":");
      },
      // Mid-reply: the first bytes of a large reply are read, the rest not.
      [&](int) {
        HttpClient client(port());
        client.sendRaw("GET /preview?path=big.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_FALSE(client.readSome().empty());
      },
      [&](int) {
        HttpClient client(port());
        const std::string body = cliBody({"view", "flood:4"}, 120);
        client.sendRaw(postHead("/api/cli", body.size()) + body);
        EXPECT_FALSE(client.readSome().empty());
      },
      // While the message is with the child: a slow reply, and one of a
      // mebibyte and a half, each owed to a client that is gone.
      [&](int i) {
        const std::string body = mcpRequest(-i, "test/slow", R"({"ms":100})");
        sendAndLeave(port(), postHead("/mcp", body.size()) + body);
      },
      [&](int i) {
        const std::string body =
            mcpRequest(-i, "test/length", R"({"bytes":)" + std::to_string(kMiB + kMiB / 2) + "}");
        sendAndLeave(port(), postHead("/mcp", body.size()) + body);
      },
  };

  std::vector<std::function<void()>> jobs;
  for (int i = 1; i <= 6 * static_cast<int>(leavers.size()); ++i) {
    const auto& leave = leavers[static_cast<std::size_t>(i) % leavers.size()];
    jobs.emplace_back([&leave, i] { leave(i); });
    jobs.emplace_back([this, i] {
      expectOwnReply(port(), 1000 + i,
                     mcpRequest(1000 + i, i % 2 ? "x" : "test/slow", R"({"ms":5})"), false);
    });
  }
  runAtOnce(jobs);

  expectWholeAgain();
}

// Hundreds of one-shot runs at once, together with MCP requests that have
// distinct ids; every reply is checked to the byte.
TEST_F(Storm, HundredsOfRunsWithMcpTraffic) {
  // Each run holds a connection, a pidfd and two pipes in the service, and
  // every MCP request a connection.
  if (auto why = whyFewerDescriptorsThan(1800); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kRuns = 300;
  constexpr int kMcpRequests = 200;

  std::vector<std::function<void()>> jobs;
  for (int i = 0; i < kRuns; ++i) {
    jobs.emplace_back([this, i] {
      const std::string mark = std::to_string(i);
      if (i % 3 == 0) {
        const Response response = runCli(port(), {"view", "err:e" + mark, "exit:7"}, 120);
        EXPECT_EQ(response.status, 400u);
        EXPECT_EQ(response.body,
                  R"({"ok":false,"exitCode":7,"stdout":"","stderr":"e)" + mark + R"("})");
      } else {
        const Response response = runCli(port(), {"view", "sleep:50", "out:o" + mark}, 120);
        EXPECT_EQ(response.status, 200u);
        EXPECT_EQ(response.body,
                  R"({"ok":true,"exitCode":0,"stdout":"o)" + mark + R"(","stderr":""})");
      }
    });
  }
  for (int i = 0; i < kMcpRequests; ++i) {
    jobs.emplace_back([this, i] {
      const std::int64_t id = 5000 + i;
      expectOwnReply(port(), id, mcpRequest(id, i % 4 ? "x" : "test/slow", R"({"ms":3})"), false);
    });
  }
  runAtOnce(jobs);

  expectWholeAgain();
}

// The first status line the service answers to each seed of the
// whole-server fuzz target: a plain request for every route, and the
// hostile shapes a server on an open port meets.
const std::map<std::string, std::string> kSeedAnswers = {
    {"chunked-mkdir", "HTTP/1.1 200 OK"},
    {"expect-continue-mkdir", "HTTP/1.1 100 Continue"},
    {"hostile-absolute-form", "HTTP/1.1 200 OK"},
    {"hostile-binary-junk", "HTTP/1.1 400 Bad Request"},
    {"hostile-chunk-extension-70000", "HTTP/1.1 200 OK"},
    {"hostile-connect", "HTTP/1.1 400 Bad Request"},
    {"hostile-content-length-duplicated", "HTTP/1.1 400 Bad Request"},
    {"hostile-content-length-negative", "HTTP/1.1 400 Bad Request"},
    {"hostile-content-length-overflow", "HTTP/1.1 400 Bad Request"},
    {"hostile-content-length-with-chunked", "HTTP/1.1 400 Bad Request"},
    {"hostile-expect-continue-no-body", "HTTP/1.1 100 Continue"},
    {"hostile-folded-header", "HTTP/1.1 200 OK"},
    {"hostile-header-name-70000", "HTTP/1.1 431 Request Header Fields Too Large"},
    {"hostile-header-value-70000", "HTTP/1.1 431 Request Header Fields Too Large"},
    {"hostile-headers-20000", "HTTP/1.1 200 OK"},
    {"hostile-http09", "HTTP/1.1 400 Bad Request"},
    {"hostile-http2-preface", "HTTP/1.1 400 Bad Request"},
    {"hostile-options-star", "HTTP/1.1 400 Bad Request"},
    {"hostile-raw-utf8-path", "HTTP/1.1 404 Not Found"},
    {"hostile-target-1mb", "HTTP/1.1 404 Not Found"},
    {"hostile-trailer-70000", "HTTP/1.1 400 Bad Request"},
    {"pipelined-keep-alive", "HTTP/1.1 200 OK"},
    {"route-cli", "HTTP/1.1 200 OK"},
    {"route-files", "HTTP/1.1 200 OK"},
    {"route-foreign-origin", "HTTP/1.1 403 Forbidden"},
    {"route-health", "HTTP/1.1 200 OK"},
    {"route-health-head", "HTTP/1.1 200 OK"},
    {"route-health-post", "HTTP/1.1 200 OK"},
    {"route-index", "HTTP/1.1 200 OK"},
    {"route-index-html", "HTTP/1.1 200 OK"},
    {"route-mcp-call", "HTTP/1.1 200 OK"},
    {"route-mcp-delete", "HTTP/1.1 404 Not Found"},  // no session of that id
    {"route-mcp-get", "HTTP/1.1 200 OK"},
    {"route-mcp-notification", "HTTP/1.1 202 Accepted"},
    {"route-mkdir", "HTTP/1.1 200 OK"},
    {"route-not-found", "HTTP/1.1 404 Not Found"},
    {"route-preflight", "HTTP/1.1 204 No Content"},
    {"route-preview", "HTTP/1.1 200 OK"},
    {"route-redirect", "HTTP/1.1 301 Moved Permanently"},
    {"route-skill", "HTTP/1.1 200 OK"},
};

// Each seed of the whole-server fuzz target (without its last byte, which
// only tells the fuzz target how to cut it) sent alone on a connection of
// its own, which is then shut for sending: the connection ends with the
// expected answer, and the service goes on serving. A seed the table does
// not know yet (a fuzz finding kept as a regression case) is sent all the
// same.
TEST_F(Storm, EveryHostileRequestShapeOnItsOwnConnection) {
  home_.write("SKILL.md", "# skill\n");
  home_.write("Reports/a.docx", "PK");
  ASSERT_NO_FATAL_FAILURE(start({{"VELLIX_NUBORA_SKILL", home_.path() + "/SKILL.md"}}));
  std::size_t known = 0;
  for (const auto& entry : std::filesystem::directory_iterator(NV_SERVER_FUZZ_SEEDS)) {
    const std::string name = entry.path().filename();
    std::ifstream in(entry.path(), std::ios::binary);
    std::string shape((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    shape.pop_back();

    HttpClient client(port());
    try {
      client.sendRaw(shape);
    } catch (const std::exception&) {
      // The service may answer and close before it has read everything.
    }
    client.finishSending();
    std::string answer;
    for (std::string more = client.readSome(); !more.empty(); more = client.readSome()) {
      answer += more;
    }
    if (const auto expected = kSeedAnswers.find(name); expected != kSeedAnswers.end()) {
      ++known;
      EXPECT_EQ(answer.substr(0, answer.find("\r\n")), expected->second) << name;
    }
    EXPECT_EQ(fetch(port(), "GET", "/health").status, 200u) << "after " << name;
  }
  EXPECT_EQ(known, kSeedAnswers.size());
  EXPECT_EQ(server_->log().find("fault"), std::string::npos) << server_->log();

  expectWholeAgain();
}

}  // namespace
}  // namespace nv::test
