// A service that runs out of memory says so and serves on: its address space
// capped a little above what it uses, eight clients ask at once for more
// tool output than the cap holds, or the MCP child answers with a line
// longer than it holds. Each gets its reply at once, the tool of a run that
// failed is killed and its slot given back (the MCP child reset), and the
// service answers the next request. The service is the release build: the
// sanitizers' runtime reserves more address space than any such cap allows.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "support/process_holdings.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nv::test {
namespace {

constexpr const char* kOutOfMemory = R"({"error":"the service ran out of memory","ok":false})";

// The address space process `pid` has mapped, in bytes (VmSize).
std::uint64_t addressSpaceOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

TEST(OutOfMemory, EachRunThatFailsIsAnsweredAndTheServiceServesOn) {
  TempDir home, toolDir;
  // A tool of the system's own programs, which a capped address space does
  // not stop: it writes 64 MiB, or a line, as asked.
  const std::string tool = toolDir.path() + "/vellix";
  std::ofstream(tool) << "#!/bin/sh\n"
                         "if [ \"$2\" = big ]; then head -c 67108864 /dev/zero | tr '\\0' x;"
                         " else echo small; fi\n";
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  ServerProcess server({{"VELLIX_HOME_ROOT", home.path()},
                        {"VELLIX_BIN", tool},
                        {"VELLIX_MAX_RUNS", "8"}},
                       "", NV_RELEASE_TREE "/src/nubora-vellix");
  ASSERT_TRUE(server.waitReady());
  const std::string small = R"({"args":["view","small"]})";
  ASSERT_EQ(fetch(server.port(), "POST", "/api/cli", small).status, 200u);

  const rlim_t cap = addressSpaceOf(server.pid()) + (rlim_t{300} << 20);
  const struct rlimit limit {cap, cap};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &limit, nullptr), 0);

  std::vector<std::future<Response>> replies;
  for (int i = 0; i < 8; ++i) {
    replies.push_back(std::async(std::launch::async, [&] {
      return fetch(server.port(), "POST", "/api/cli", R"({"args":["view","big"]})");
    }));
  }
  int failed = 0;
  for (auto& reply : replies) {
    const Response response = reply.get();
    if (response.status == 500) {
      EXPECT_EQ(response.body, kOutOfMemory);
      ++failed;
    } else {
      EXPECT_EQ(response.status, 200u) << response.body.substr(0, 200);
    }
  }
  EXPECT_GT(failed, 0) << "no run ran out of memory under the cap";
  EXPECT_EQ(server.logLinesWith("run watcher").size(), 0u) << server.log();

  // Every tool has ended and every slot is free: eight small runs at once
  // are all served.
  EXPECT_TRUE(eventually([&] { return holdingsOf(server.pid()).children.empty(); }));
  std::vector<std::future<Response>> after;
  for (int i = 0; i < 8; ++i) {
    after.push_back(std::async(std::launch::async,
                               [&] { return fetch(server.port(), "POST", "/api/cli", small); }));
  }
  for (auto& reply : after) EXPECT_EQ(reply.get().status, 200u);
  EXPECT_EQ(fetch(server.port(), "GET", "/health").status, 200u);
}

// An MCP child of the system's own programs: it answers initialize, a call
// on big.docx with one line of 512 MiB, and any other call with a short one.
constexpr const char* kMcpChild = R"(#!/bin/sh
while IFS= read -r line; do
  id=$(printf '%s' "$line" | sed -n 's/.*"id":\([0-9][0-9]*\).*/\1/p')
  [ -z "$id" ] && continue
  case "$line" in
    *'"initialize"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"sh","version":"1"}}}\n' "$id";;
    *big.docx*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"content":[{"type":"text","text":"' "$id"
      head -c 536870912 /dev/zero | tr '\0' x
      printf '"}]}}\n';;
    *)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"content":[{"type":"text","text":"small"}]}}\n' "$id";;
  esac
done
)";

std::string toolCall(const std::string& file) {
  return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"vellix",)"
         R"("arguments":{"command":"view","file":")" + file + R"("}}})";
}

TEST(OutOfMemory, AnMCPReplyThatDoesNotFitIsAnsweredAndTheChildReset) {
  TempDir home, toolDir;
  const std::string tool = toolDir.path() + "/vellix";
  std::ofstream(tool) << kMcpChild;
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  // A reply line may be as long as a body, here longer than the cap holds.
  ServerProcess server({{"VELLIX_HOME_ROOT", home.path()},
                        {"VELLIX_BIN", tool},
                        {"VELLIX_MAX_BODY", "1073741824"}},
                       "", NV_RELEASE_TREE "/src/nubora-vellix");
  ASSERT_TRUE(server.waitReady());
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  const std::string small =
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"small"}]}})";
  ASSERT_EQ(fetch(server.port(), "POST", "/mcp", toolCall("a.docx"), headers).body, small);

  const rlim_t cap = addressSpaceOf(server.pid()) + (rlim_t{300} << 20);
  const struct rlimit limit {cap, cap};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &limit, nullptr), 0);
  const Response failed = fetch(server.port(), "POST", "/mcp", toolCall("big.docx"), headers);
  EXPECT_EQ(failed.status, 200u);
  EXPECT_EQ(failed.body,
            R"({"error":{"code":-32603,"message":"the service ran out of memory"},"id":7,)"
            R"("jsonrpc":"2.0"})");
  EXPECT_EQ(server.logLinesWith("vellix mcp reader").size(), 0u) << server.log();
  // A fresh child answers the next call.
  EXPECT_EQ(fetch(server.port(), "POST", "/mcp", toolCall("a.docx"), headers).body, small);
}

}  // namespace
}  // namespace nv::test
