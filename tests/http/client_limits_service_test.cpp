// The time limits on clients against the real binary, set short through
// their settings: a client that keeps the service waiting for a header, a
// body, its next request or the taking of a reply has its connection closed,
// and nothing it sent is served; a client that sends slowly but steadily,
// and one whose request waits for the tool or the MCP child, are served; and
// while the service runs short of descriptors, connections that only wait
// for a request make room for new ones.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runner/tool_double.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nv::test {
namespace {

using namespace std::chrono_literals;

// Far longer than any limit the tests set: a connection still open after it
// was not closed by a limit.
constexpr auto kGenerous = 60s;

class ClientLimitsService : public ::testing::Test {
 protected:
  void start(EnvMap extra) {
    home_.write("skill.md", std::string(32 << 20, 's'));
    extra.emplace("VELLIX_NUBORA_SKILL", home_.path() + "/skill.md");
    extra.emplace("FAKE_VELLIX_MCP_CHILD", NV_FAKE_MCP_CHILD);
    server_ = std::make_unique<ServerProcess>(doubleEnv(home_, std::move(extra)));
    ASSERT_TRUE(server_->waitReady()) << server_->log();
  }

  // Every limit at one second.
  void startShort() {
    start({{"VELLIX_HEADER_TIMEOUT_SECONDS", "1"},
           {"VELLIX_BODY_STALL_SECONDS", "1"},
           {"VELLIX_IDLE_TIMEOUT_SECONDS", "1"},
           {"VELLIX_REPLY_STALL_SECONDS", "1"}});
  }

  TempDir home_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ClientLimitsService, AClientThatKeepsTheServiceWaitingIsClosedAndNothingOfItIsServed) {
  startShort();
  const std::string mkdir = "POST /api/mkdir HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n";
  const struct {
    const char* what;
    std::string sent;
  } cases[] = {
      {"a new connection that sends nothing", ""},
      {"a header that never ends", "POST /api/mkdir HTTP/1.1\r\nHost: x\r\n"},
      {"a body that stops", mkdir + R"({"path":"made)"},
      {"a body that never starts", mkdir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpClient client(server_->port());
    if (!c.sent.empty()) client.sendRaw(c.sent);
    EXPECT_TRUE(client.waitForHangUp(kGenerous));
    EXPECT_EQ(client.readSome(), "") << "no reply";
  }

  // A connection kept alive after its reply, and then idle.
  HttpClient idle(server_->port());
  EXPECT_EQ(idle.request("GET", "/health").status, 200u);
  EXPECT_TRUE(idle.waitForHangUp(kGenerous));
  EXPECT_EQ(idle.readSome(), "");

  // A client that asks for 32 MiB and takes none of it: the reply is
  // dropped and the connection reset.
  HttpClient stalled(server_->port());
  stalled.sendRaw("GET /skill HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(stalled.waitForHangUp(kGenerous));

  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/made"));
  EXPECT_EQ(fetch(server_->port(), "GET", "/health").status, 200u);
}

TEST_F(ClientLimitsService, AHeaderThatComesAByteAtATimeIsClosedAtTheHeaderLimit) {
  startShort();
  HttpClient client(server_->port());
  client.sendRaw("GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  // Bounded by the generous wait: a hundred milliseconds a byte.
  bool closed = false;
  for (int i = 0; i < 600 && !closed; ++i) {
    client.sendRaw("a");
    closed = client.waitForHangUp(100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(client.readSome(), "");
}

TEST_F(ClientLimitsService, ABodyThatComesSlowlyButSteadilyIsServed) {
  // Every pause is a thirtieth of the stall limit; the whole body takes
  // longer than the limit and a tick of the watch together.
  start({{"VELLIX_BODY_STALL_SECONDS", "3"}});
  const std::string body = R"({"path":"steady","pad":")" + std::string(20, 'p') + "\"}";
  HttpClient client(server_->port());
  client.sendRaw("POST /api/mkdir HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n");
  for (char c : body) {
    EXPECT_FALSE(client.waitForHangUp(100ms));
    client.sendRaw(std::string(1, c));
  }
  const Response r = client.readResponse();
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(std::filesystem::is_directory(home_.path() + "/steady"));
}

TEST_F(ClientLimitsService, WaitingForTheToolOrTheMcpChildIsNoWaitForTheClient) {
  startShort();
  // Three times every limit, and the tick of the watch besides.
  const Response run = runCli(server_->port(), {"view", "sleep:3000", "out:slept"});
  EXPECT_EQ(run.status, 200u) << run.body;
  EXPECT_EQ(parseResult(run).stdoutText, "slept");

  const Response mcp =
      fetch(server_->port(), "POST", "/mcp",
            R"({"jsonrpc":"2.0","id":7,"method":"test/slow","params":{"ms":3000}})");
  EXPECT_EQ(mcp.status, 200u) << mcp.body;
  EXPECT_NE(mcp.body.find(R"("id":7)"), std::string::npos) << mcp.body;
}

TEST_F(ClientLimitsService, ConnectionsThatOnlyWaitForARequestMakeRoomWhenDescriptorsRunShort) {
  // Limits that never pass during the test: only the shortage closes the
  // idle connections.
  start({{"VELLIX_HEADER_TIMEOUT_SECONDS", "600"}, {"VELLIX_IDLE_TIMEOUT_SECONDS", "600"}});
  const rlimit few{64, 64};
  if (::prlimit(server_->pid(), RLIMIT_NOFILE, &few, nullptr) != 0) {
    GTEST_SKIP() << "cannot lower the service's descriptor limit";
  }
  // More connections than the service may hold, some served once and kept
  // alive, the rest never sending a byte.
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<HttpClient>(server_->port()));
    if (i < 10) {
      EXPECT_EQ(idle.back()->request("GET", "/health").status, 200u);
    }
  }
  EXPECT_EQ(fetch(server_->port(), "GET", "/health").status, 200u);
  EXPECT_TRUE(idle.front()->waitForHangUp(kGenerous));
}

}  // namespace
}  // namespace nv::test
