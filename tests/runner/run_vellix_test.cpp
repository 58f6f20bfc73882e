// One-shot runs: outcomes, captured output, time limits and what a run
// leaves behind, seen through "/api/cli".
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <future>
#include <limits>

#include "json/json_out.h"
#include "tool_double.h"

namespace nv::test {
namespace {

constexpr const char* kTimedOut = R"({"error":"vellix command timed out","ok":false})";

class RunTest : public ::testing::Test {
 protected:
  void start(EnvMap extra = {}) {
    server_ = std::make_unique<ServerProcess>(doubleEnv(home_, std::move(extra)));
    ASSERT_TRUE(server_->waitReady());
  }
  Response run(const std::vector<std::string>& args,
               std::optional<std::int64_t> timeout = std::nullopt) {
    return runCli(server_->port(), args, timeout);
  }

  TempDir home_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(RunTest, OutcomesAndOutputsComeBackExactly) {
  start();
  struct Case {
    std::vector<std::string> args;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"view", "err:warning"}, 200, R"({"ok":true,"exitCode":0,"stdout":"","stderr":"warning"})"},
      {{"view", "out:a", "err:b", "exit:3"},
       400,
       R"({"ok":false,"exitCode":3,"stdout":"a","stderr":"b"})"},
      {{"view", "exit:255"}, 400, R"({"ok":false,"exitCode":255,"stdout":"","stderr":""})"},
      {{"view", "out:partial", "kill:9"},
       400,
       R"({"ok":false,"exitCode":-1,"stdout":"partial","stderr":""})"},
      {{"view", "err:x", "kill:15"}, 400, R"({"ok":false,"exitCode":-1,"stdout":"","stderr":"x"})"},
      {{"view", "outhex:ff41c3", "err:<&>"},
       200,
       R"({"ok":true,"exitCode":0,"stdout":"\ufffdA\ufffd","stderr":"\u003c\u0026\u003e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Response response = run(c.args);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.body, c.body);
  }
}

TEST_F(RunTest, BothStreamsAreReadWhileTheyFill) {
  start();
  const ParsedResult result = parseResult(run({"view", "flood:8"}, 120));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.stdoutText.size(), 8u << 20);
  EXPECT_EQ(result.stderrText.size(), 8u << 20);
}

TEST_F(RunTest, LongOutputIsEncodedExactlyWhereverItsReadsEndUp) {
  // Megabytes of text that the JSON rules treat specially, so that the
  // pipe's pieces end inside escapes, replacements and UTF-8 sequences.
  const std::string awkward[] = {"\n", "<", "&", std::string(1, '\0'), "\"", "\xc3\xa9",
                                 "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xff",
                                 "\xe4\xb8", "\xed\xa0\x80", "plain text "};
  std::string text;
  for (std::size_t i = 0; text.size() < (3u << 20); i = (i * 7 + 3) % std::size(awkward)) {
    text += awkward[i];
  }
  home_.write("awkward.txt", text);
  start({{"FAKE_VELLIX_ACTIONS", "err:<done>"}});
  const Response response = run({"view", "awkward.txt", "html"});
  std::string expected = R"({"ok":true,"exitCode":0,"stdout":)";
  appendJsonString(expected, text);
  expected += R"(,"stderr":"\u003cdone\u003e"})";
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-length"), std::to_string(expected.size()));
  EXPECT_TRUE(response.body == expected) << "the reply differs from the one-shot encoding";
}

TEST_F(RunTest, AToolKilledFromOutsideGivesMinusOneAndItsOutput) {
  start();
  auto reply = std::async(std::launch::async, [&] {
    return run({"view", "out:before", "pidfile:tool.pid", "sleep:30000"});
  });
  pid_t pid = -1;
  ASSERT_TRUE(eventually([&] { return (pid = readPidFile(home_, "tool.pid")) > 0; }));
  ::kill(pid, SIGTERM);
  const Response response = reply.get();
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.body, R"({"ok":false,"exitCode":-1,"stdout":"before","stderr":""})");
}

TEST_F(RunTest, TimeOutKillsTheToolDropsItsOutputAndCollectsIt) {
  start();
  const Response response = run({"view", "pidfile:tool.pid", "out:dropped", "sleep:30000"}, 1);
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.body, kTimedOut);
  const pid_t pid = readPidFile(home_, "tool.pid");
  ASSERT_GT(pid, 0);
  // Gone entirely: killed, and not left as a zombie of the service.
  EXPECT_TRUE(eventually([&] { return !processExists(pid); }));
}

TEST_F(RunTest, ALimitOfZeroOrLessKillsAtOnce) {
  for (const char* seconds : {"0", "-1"}) {
    SCOPED_TRACE(seconds);
    TempDir home;
    ServerProcess server(doubleEnv(home, {{"VELLIX_TIMEOUT_SECONDS", seconds}}));
    ASSERT_TRUE(server.waitReady());
    const Response response = runCli(server.port(), {"view", "out:x"});
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.body, kTimedOut);
  }
}

TEST_F(RunTest, TimeoutSecondsChoosesTheLimit) {
  start({{"VELLIX_TIMEOUT_SECONDS", "1"}});
  // 0 and less fall back to the default of one second.
  EXPECT_EQ(run({"view", "sleep:5000"}, 0).body, kTimedOut);
  EXPECT_EQ(run({"view", "sleep:5000"}, -5).body, kTimedOut);
  EXPECT_EQ(run({"view", "sleep:5000"}).body, kTimedOut);
  // A positive value replaces it; values beyond the nanosecond range are
  // clamped to the longest limit rather than wrapping to a negative one.
  for (std::int64_t seconds :
       {std::int64_t{20}, std::int64_t{9223372037}, std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(seconds);
    const Response response = run({"view", "sleep:1500", "out:done"}, seconds);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, R"({"ok":true,"exitCode":0,"stdout":"done","stderr":""})");
  }
}

TEST_F(RunTest, ADefaultLimitClampedToTheLongestMeansNoLimit) {
  // 9300000000 seconds do not fit in nanoseconds: the limit becomes the
  // longest duration, and a deadline computed from it must not wrap around.
  start({{"VELLIX_TIMEOUT_SECONDS", "9300000000"}});
  const Response response = run({"view", "sleep:300", "out:done"});
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"ok":true,"exitCode":0,"stdout":"done","stderr":""})");
}

TEST_F(RunTest, ABackgroundProcessHoldingTheOutputsKeepsTheRunWaiting) {
  start();
  const ParsedResult result = parseResult(run({"view", "out:early ", "linger:1500"}, 60));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.stdoutText, "early late");
}

TEST_F(RunTest, AtTheLimitTheGroupIsKilledAndAProcessThatLeftItIsReleased) {
  start();
  ASSERT_EQ(run({"view"}).status, 200u);
  const std::vector<std::string> baseline = idleDescriptors(server_->pid());

  // The tool ends at once; both processes it leaves hold its outputs, one in
  // its process group, one in a session of its own.
  const Response response = run({"view", "linger:120000", "escape:120000"}, 1);
  EXPECT_EQ(response.body, kTimedOut);
  const pid_t lingering = readPidFile(home_, "linger.pid");
  const pid_t escaped = readPidFile(home_, "escape.pid");
  ASSERT_GT(lingering, 0);
  ASSERT_GT(escaped, 0);
  EXPECT_TRUE(allEndWithin({lingering}, std::chrono::seconds(1)));
  // Out of the group, so not the service's to kill; but the service no
  // longer holds its pipes.
  EXPECT_TRUE(isAlive(escaped));
  std::vector<std::string> now;
  EXPECT_TRUE(eventually([&] { return (now = openDescriptors(server_->pid())) == baseline; }))
      << ::testing::PrintToString(baseline) << " became " << ::testing::PrintToString(now);
  ::kill(escaped, SIGKILL);
}

}  // namespace
}  // namespace nv::test
