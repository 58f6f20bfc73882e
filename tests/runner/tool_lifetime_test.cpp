// No tool process outlives its time limit: the tool and everything it left in
// its process group end when the limit passes, run after run.
#include <gtest/gtest.h>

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
  ServerProcess server(doubleEnv(home));
  ASSERT_TRUE(server.waitReady());
  ASSERT_EQ(runCli(server.port(), {"view", "out:warm"}).status, 200u);
  idleDescriptors(server.pid());
  const Holdings before = holdingsOf(server.pid());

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

}  // namespace
}  // namespace nv::test
