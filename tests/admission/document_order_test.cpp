// Concurrent tool runs through the whole service: every write kept whatever
// the spelling of the document, readers beside writers, the bound on
// concurrent runs, and the 503 of a wait that runs out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "tool_double.h"

namespace nv::test {
namespace {

std::string busyBody(const std::string& message) {
  return R"({"error":")" + message + R"(","ok":false})";
}

// Living children of the service that run the tool.
std::size_t toolProcesses(pid_t server) {
  const Holdings now = holdingsOf(server);
  return static_cast<std::size_t>(std::count_if(
      now.children.begin(), now.children.end(), [](const ChildInfo& child) {
        return child.state != 'Z';
      }));
}

TEST(DocumentOrder, ConcurrentWritersThroughAnySpellingAreAllKeptAndReadersSeeWholeDocuments) {
  TempDir home;
  home.mkdirs("Reports");
  ServerProcess server(doubleEnv(home, {{"VELLIX_BIN", VELLIX_LITE_BINARY}}));
  ASSERT_TRUE(server.waitReady());
  ASSERT_EQ(runCli(server.port(), {"create", "Reports/a.docx"}).status, 200u);
  ASSERT_EQ(::symlink("Reports", (home.path() + "/linked").c_str()), 0);

  const std::vector<std::string> spellings = {"Reports/a.docx", "./Reports/a.docx",
                                              "Reports//a.docx", home.path() + "/Reports/a.docx",
                                              "linked/a.docx"};
  // Half through "/api/cli", half as MCP tool calls to the one MCP child.
  constexpr int kWriters = 12;
  std::vector<std::future<Response>> writes, previews;
  for (int i = 0; i < kWriters; ++i) {
    const std::string spelling = spellings[static_cast<std::size_t>(i) % spellings.size()];
    const std::string text = "line " + std::to_string(i);
    writes.push_back(std::async(std::launch::async, [&, spelling, text, i] {
      if (i % 2 == 0) {
        return runCli(server.port(), {"add", spelling, "/body", "--type", "paragraph", "--prop",
                                      "text=" + text});
      }
      const std::string call =
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vellix",)"
          R"("arguments":{"command":"add","file":")" + spelling +
          R"(","args":["/body","--type","paragraph"],"prop":{"text":")" + text + R"("}}}})";
      Response reply = fetch(server.port(), "POST", "/mcp", call);
      if (reply.body.find(R"("isError":false)") == std::string::npos) reply.status = 500;
      return reply;
    }));
    previews.push_back(std::async(std::launch::async, [&] {
      return fetch(server.port(), "GET", "/preview?path=Reports/a.docx");
    }));
  }
  int reported = 0;
  for (auto& write : writes) {
    const Response response = write.get();
    EXPECT_EQ(response.status, 200u) << response.body;
    reported += response.status == 200u;
  }
  for (auto& preview : previews) EXPECT_EQ(preview.get().status, 200u);

  const ParsedResult view = parseResult(runCli(server.port(), {"view", "Reports/a.docx", "text"}));
  int kept = 0;
  for (int i = 0; i < kWriters; ++i) {
    kept += view.stdoutText.find("line " + std::to_string(i) + "\n") != std::string::npos;
  }
  EXPECT_EQ(kept, reported) << view.stdoutText;
}

// The kernel follows "link" before it takes "..", so "link/../a.docx" with
// link -> sub/deeper is sub/a.docx: an MCP "file" spelled so must wait for a
// writer of sub/a.docx, or the two writers overlap and one change is lost.
TEST(DocumentOrder, AFileThatStepsBackAfterALinkWaitsForWritersOfWhereItLeads) {
  TempDir home;
  home.mkdirs("sub/deeper");
  home.write("sub/a.docx", "a document");
  home.write("a.docx", "the other document, where lexical cleaning would lead");
  ASSERT_EQ(::symlink("sub/deeper", (home.path() + "/link").c_str()), 0);
  ServerProcess server(doubleEnv(home, {{"FAKE_VELLIX_MCP_CHILD", NV_FAKE_MCP_CHILD},
                                        {"FAKE_VELLIX_ACTIONS", "write:300"}}));
  ASSERT_TRUE(server.waitReady());
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vellix",)"
      R"("arguments":{"command":"add","file":"link/../a.docx","holdMs":300}}})";
  for (int round = 0; round < 3; ++round) {
    auto mcp = std::async(std::launch::async,
                          [&] { return fetch(server.port(), "POST", "/mcp", call); });
    auto cli = std::async(std::launch::async,
                          [&] { return runCli(server.port(), {"add", "sub/a.docx"}); });
    EXPECT_EQ(mcp.get().status, 200u);
    EXPECT_EQ(cli.get().status, 200u);
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/overlaps.log"))
      << readFile(home.path() + "/overlaps.log");
}

class BusyTest : public ::testing::Test {
 protected:
  void start(EnvMap extra) {
    home_.mkdirs("Reports");
    home_.write("Reports/a.docx", "a document");
    home_.write("Reports/b.docx", "another");
    ASSERT_EQ(::symlink("Reports", (home_.path() + "/linked").c_str()), 0);
    ASSERT_EQ(::symlink("Reports/a.docx", (home_.path() + "/alias").c_str()), 0);
    server_ = std::make_unique<ServerProcess>(doubleEnv(home_, std::move(extra)));
    ASSERT_TRUE(server_->waitReady());
  }
  // Starts a run that holds what `args` name (and a slot) until released.
  std::future<Response> holder(std::vector<std::string> args) {
    args.push_back("pidfile:holder.pid");
    args.push_back("sleep:4000");
    auto run = std::async(std::launch::async, [this, args] {
      return runCli(server_->port(), args, 60);
    });
    EXPECT_TRUE(eventually([&] { return readPidFile(home_, "holder.pid") > 0; }));
    return run;
  }

  TempDir home_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(BusyTest, EverySpellingOfABusyDocumentWaitsAndRunsOutWithA503) {
  start({{"VELLIX_TIMEOUT_SECONDS", "1"}, {"FAKE_VELLIX_MCP_CHILD", NV_FAKE_MCP_CHILD}});
  auto writer = holder({"add", "Reports/a.docx"});
  struct Case {
    std::string target;  // "/api/cli" with args, or a preview
    std::vector<std::string> args;
    std::string named;
  };
  const std::string absolute = home_.path() + "/Reports/a.docx";
  const std::vector<Case> cases = {
      {"/api/cli", {"add", "./Reports/a.docx"}, "./Reports/a.docx"},
      {"/api/cli", {"add", "Reports//a.docx"}, "Reports//a.docx"},
      {"/api/cli", {"add", absolute}, absolute},
      {"/api/cli", {"view", "linked/a.docx"}, "linked/a.docx"},
      {"/api/cli", {"get", "alias"}, "alias"},
      {"/api/cli", {"set", "REPORTS/A.DOCX"}, "REPORTS/A.DOCX"},
      {"/api/cli", {"merge", "Reports/b.docx", "out=Reports/a.docx"}, "out=Reports/a.docx"},
      {"/preview?path=/Reports%2Fa.docx", {}, "/Reports/a.docx"},
  };
  std::vector<std::future<Response>> waits;
  for (const Case& c : cases) {
    waits.push_back(std::async(std::launch::async, [&] {
      if (c.args.empty()) return fetch(server_->port(), "GET", c.target);
      std::vector<std::string> args = c.args;
      args.push_back("pidfile:ran");
      return runCli(server_->port(), args);
    }));
  }
  // Another document does not wait.
  EXPECT_EQ(runCli(server_->port(), {"add", "Reports/b.docx"}).status, 200u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].named);
    const Response response = waits[i].get();
    EXPECT_EQ(response.status, 503u);
    EXPECT_EQ(response.header("retry-after"), "1");
    EXPECT_EQ(response.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.body, busyBody("document is busy: " + cases[i].named));
  }
  // An MCP tool call waits the same way, and is answered as MCP answers.
  const Response mcp = fetch(
      server_->port(), "POST", "/mcp",
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"vellix",)"
      R"("arguments":{"command":"add","file":["x.docx","linked/a.docx"],"args":["pidfile:ran"]}}})");
  EXPECT_EQ(mcp.status, 200u);
  EXPECT_EQ(mcp.body,
            R"({"error":{"code":-32603,"message":"document is busy: linked/a.docx"},)"
            R"("id":7,"jsonrpc":"2.0"})");
  EXPECT_EQ(readPidFile(home_, "ran"), -1) << "a run that ran out of time started";
  EXPECT_EQ(writer.get().status, 200u);
  // The request log line is the ordinary one.
  EXPECT_TRUE(server_->waitForLogLines("POST /api/cli ", cases.size() + 1));
  EXPECT_TRUE(server_->waitForLog("GET /preview?path=/Reports%2Fa.docx "));
}

TEST_F(BusyTest, RunsBeyondTheBoundWaitTheirTurnOrRunOutWithA503) {
  start({{"VELLIX_MAX_RUNS", "2"}, {"VELLIX_TIMEOUT_SECONDS", "9300000000"}});
  // Six slow runs of different documents: never more than two at once, and
  // every one answered, the last ones after waits with no practical limit.
  std::atomic<bool> done = false;
  std::size_t peak = 0;
  std::thread watcher([&] {
    while (!done) {
      peak = std::max(peak, toolProcesses(server_->pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<std::future<Response>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return runCli(server_->port(), {"add", "doc" + std::to_string(i) + ".docx", "sleep:400"});
    }));
  }
  for (auto& run : runs) EXPECT_EQ(run.get().status, 200u);
  done = true;
  watcher.join();
  EXPECT_EQ(peak, 2u);

  // With both slots taken, a run whose own limit passes first is turned away.
  auto first = holder({"view"});
  auto second = std::async(std::launch::async, [this] {
    return runCli(server_->port(), {"view", "sleep:4000"}, 60);
  });
  EXPECT_TRUE(eventually([&] { return toolProcesses(server_->pid()) == 2; }));
  const Response busy = runCli(server_->port(), {"view", "pidfile:ran"}, 1);
  EXPECT_EQ(busy.status, 503u);
  EXPECT_EQ(busy.header("retry-after"), "1");
  EXPECT_EQ(busy.body, busyBody("tool runs are busy"));
  EXPECT_EQ(readPidFile(home_, "ran"), -1);
  EXPECT_EQ(first.get().status, 200u);
  EXPECT_EQ(second.get().status, 200u);
}

}  // namespace
}  // namespace nv::test
