// No tool process outlives its time limit or the service: the tool and
// everything it left in its process group end when the limit passes, run
// after run, and when the service is told to stop; when it is killed
// outright, the tool processes themselves end.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <thread>

#include "tool_double.h"

namespace nv::test {
namespace {

using std::chrono::seconds;

constexpr const char* kTimedOut = R"({"error":"vellix command timed out","ok":false})";

TEST(ToolLifetime, TheTimeLimitEndsTheToolAndWhatItLeftInItsGroup) {
  TempDir home;
  ServerProcess server(doubleEnv(home));
  ASSERT_TRUE(server.waitReady());
  // A tool that hangs, and one that ignores SIGTERM as well; each leaves a
  // process in its group that holds none of its pipes. The limit leaves a
  // slow machine time to start them.
  for (const char* ignoring : {"sleep:0", "ignoreterm"}) {
    SCOPED_TRACE(ignoring);
    const Response response =
        runCli(server.port(),
               {"view", ignoring, "pidfile:tool.pid", "grandchild:grandchild.pid", "sleep:60000"},
               3);
    EXPECT_EQ(response.body, kTimedOut);
    const pid_t tool = readPidFile(home, "tool.pid");
    const pid_t grandchild = readPidFile(home, "grandchild.pid");
    ASSERT_GT(tool, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(allEndWithin({tool, grandchild}, seconds(1)));
  }
  killProcessesIn(home.path());
}

TEST(ToolLifetime, AHundredTimedOutRunsLeaveNothingBehind) {
  TempDir home;
  // Room for every client's run at once: each must reach its time limit.
  ServerProcess server(doubleEnv(home, {{"VELLIX_MAX_RUNS", "10"}}));
  ASSERT_TRUE(server.waitReady());
  const Holdings before = warmBaseline(server);

  // Ten clients, each with ten runs in a row that hang past a one-second
  // limit, each run leaving a process in its group.
  constexpr int kClients = 10;
  constexpr int kRunsEach = 10;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < kRunsEach; ++r) {
        const std::string mark = std::to_string(c) + "-" + std::to_string(r);
        const Response response = runCli(
            server.port(), {"view", "grandchild:g" + mark + ".pid", "sleep:60000"}, 1);
        EXPECT_EQ(response.body, kTimedOut) << mark;
      }
    });
  }
  for (auto& c : clients) c.join();

  std::vector<pid_t> left;
  EXPECT_TRUE(eventually([&] { return (left = processesIn(home.path())).empty(); }))
      << ::testing::PrintToString(left);
  EXPECT_EQ(excessAfterSettling(server.pid(), before, [](const ChildInfo&) { return false; }), "");
  killProcessesIn(home.path());
}

// The service with the double as tool and as MCP child; each of the two
// ignores SIGTERM and leaves a process in its group that holds none of its
// pipes. A stop gives running requests no grace.
struct BusyService {
  BusyService()
      : server(doubleEnv(home, {{"FAKE_VELLIX_MCP_CHILD", NV_FAKE_MCP_CHILD},
                                {"FAKE_VELLIX_MCP_ACTIONS",
                                 "ignoreterm pidfile:mcp.pid grandchild:mcp-grandchild.pid"},
                                {"VELLIX_STOP_GRACE_SECONDS", "0"}})) {}
  ~BusyService() {
    // Ends the run too, should the service still be there.
    killProcessesIn(home.path());
    if (run.joinable()) run.join();
  }

  // Starts the MCP child and a one-shot run that hangs; the ids of the tool,
  // the process it left, the MCP child and the process that one left.
  std::vector<pid_t> startToolWork() {
    const Response mcp =
        fetch(server.port(), "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"x"})");
    EXPECT_EQ(mcp.status, 200u) << mcp.body;
    run = std::thread([this] {
      try {
        runCli(server.port(),
               {"view", "ignoreterm", "pidfile:tool.pid", "grandchild:tool-grandchild.pid",
                "sleep:60000"},
               120);
      } catch (const std::exception&) {
        // The stop cuts the request.
      }
    });
    std::vector<pid_t> pids;
    const bool started = eventually([&] {
      pids.clear();
      for (const char* name : {"tool.pid", "tool-grandchild.pid", "mcp.pid", "mcp-grandchild.pid"})
        if (const pid_t pid = readPidFile(home, name); pid > 0) pids.push_back(pid);
      return pids.size() == 4;
    });
    EXPECT_TRUE(started) << "the tool processes did not all start";
    return pids;
  }

  TempDir home;
  ServerProcess server;
  std::thread run;
};

class Stop : public ::testing::TestWithParam<int> {};

TEST_P(Stop, EndsEveryToolProcessAndExitsWithStatusZero) {
  BusyService service;
  ASSERT_TRUE(service.server.waitReady());
  const std::vector<pid_t> pids = service.startToolWork();
  ASSERT_EQ(pids.size(), 4u);

  ::kill(service.server.pid(), GetParam());
  // The MCP child ends with its input; the one-shot run is cut.
  EXPECT_EQ(service.server.waitExit(seconds(20)), 0);
  const std::string stopping = std::string("nubora-vellix stopping on SIG") + ::sigabbrev_np(GetParam());
  const auto lines = service.server.logLinesWith("nubora-vellix stopping");
  ASSERT_EQ(lines.size(), 3u) << service.server.log();
  EXPECT_TRUE(lines[0].ends_with(stopping + ": 1 request running, 0s for them to finish"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(stopping + R"(: cut /api/cli command="view" documents=-)"))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with(stopping + ": 0 requests drained, 1 run cut, 1 tool process ended"))
      << lines[2];
  EXPECT_TRUE(allEndWithin(pids, seconds(1)));
}

TEST(ToolLifetime, AServiceKilledOutrightTakesItsToolProcessesWithIt) {
  BusyService service;
  ASSERT_TRUE(service.server.waitReady());
  const std::vector<pid_t> pids = service.startToolWork();
  ASSERT_EQ(pids.size(), 4u);

  ::kill(service.server.pid(), SIGKILL);
  ASSERT_TRUE(service.server.waitExit(seconds(5)));
  // The one-shot tool and the MCP child; what they started is not reached.
  EXPECT_TRUE(allEndWithin({pids[0], pids[2]}, seconds(1)));
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, Stop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& named) { return std::string(::sigabbrev_np(named.param)); });

}  // namespace
}  // namespace nv::test
