// A few hundred concurrent runs of every kind, then a look at what the
// service still holds: descriptors, threads and child processes.
#include <gtest/gtest.h>

#include <thread>

#include "tool_double.h"

namespace nv::test {
namespace {

TEST(RunnerLoad, ConcurrentRunsLeaveNothingBehind) {
  // Each run holds a connection, a pidfd and two pipes in the service.
  if (auto why = whyFewerDescriptorsThan(1500); !why.empty()) GTEST_SKIP() << why;
  TempDir home;
  // No bound in the way: every run starts, each meets its own end.
  ServerProcess server(doubleEnv(home, {{"VELLIX_MAX_RUNS", "300"}}));
  ASSERT_TRUE(server.waitReady());
  const Holdings before = warmBaseline(server);
  ASSERT_TRUE(before.children.empty());

  // Successes, failures, signals, time-outs and runs whose background
  // process outlives the limit, all at once.
  struct Kind {
    std::vector<std::string> args;
    std::int64_t timeoutSeconds;
    std::string reply;  // empty: not compared
  };
  const std::vector<Kind> kinds = {
      {{"view", "sleep:300", "out:ok"},
       120,
       R"({"ok":true,"exitCode":0,"stdout":"ok","stderr":""})"},
      {{"view", "err:bad", "exit:7"},
       120,
       R"({"ok":false,"exitCode":7,"stdout":"","stderr":"bad"})"},
      {{"view", "kill:9"}, 120, R"({"ok":false,"exitCode":-1,"stdout":"","stderr":""})"},
      {{"view", "sleep:60000"}, 2, R"({"error":"vellix command timed out","ok":false})"},
      {{"view", "linger:60000"}, 2, R"({"error":"vellix command timed out","ok":false})"},
      {{"view", "flood:1"}, 120, ""},
  };
  constexpr int kRuns = 300;
  std::vector<std::string> bodies(kRuns);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRuns; ++i) {
    clients.emplace_back([&, i] {
      const Kind& kind = kinds[static_cast<std::size_t>(i) % kinds.size()];
      bodies[static_cast<std::size_t>(i)] =
          runCli(server.port(), kind.args, kind.timeoutSeconds).body;
    });
  }
  for (auto& c : clients) c.join();
  for (int i = 0; i < kRuns; ++i) {
    const std::string& expected = kinds[static_cast<std::size_t>(i) % kinds.size()].reply;
    if (expected.empty()) continue;
    EXPECT_EQ(bodies[static_cast<std::size_t>(i)], expected) << "run " << i;
  }

  Holdings after;
  EXPECT_TRUE(eventually([&] { return (after = holdingsOf(server.pid())) == before; }))
      << "descriptors " << ::testing::PrintToString(before.descriptors) << " -> "
      << ::testing::PrintToString(after.descriptors) << ", threads " << before.threads << " -> "
      << after.threads << ", children " << after.children.size();
  // The lingering processes are not the service's; the test ends them.
  killProcessesIn(home.path());
}

}  // namespace
}  // namespace nv::test
