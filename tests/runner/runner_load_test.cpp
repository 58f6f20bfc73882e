// A few hundred concurrent runs of every kind, then a look at what the
// service still holds: descriptors, threads and child processes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "tool_double.h"

namespace nv::test {
namespace {

std::vector<std::string> directoryNames(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

struct Holdings {
  std::vector<std::string> descriptors;
  std::size_t threads = 0;
  std::set<std::string> children;

  bool operator==(const Holdings&) const = default;
};

Holdings holdingsOf(pid_t pid, std::vector<std::string> descriptors) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Holdings h;
  h.descriptors = std::move(descriptors);
  const auto tasks = directoryNames(proc + "/task");
  h.threads = tasks.size();
  for (const auto& task : tasks) {
    std::ifstream list(proc + "/task/" + task + "/children");
    for (std::string child; list >> child;) h.children.insert(child);
  }
  return h;
}

// Every lingering process of the double wrote its id into the same file
// in turn, so they are found by their command line instead.
void killLingering(const TempDir& home) {
  for (const auto& pid : directoryNames("/proc")) {
    std::ifstream cmdlineFile("/proc/" + pid + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmdlineFile)),
                        std::istreambuf_iterator<char>());
    if (cmdline.find("linger:60000") == std::string::npos) continue;
    char cwd[4096];
    const ssize_t n = ::readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd);
    if (n > 0 && std::string(cwd, static_cast<std::size_t>(n)) == home.path()) {
      ::kill(std::stoi(pid), SIGKILL);
    }
  }
}

TEST(RunnerLoad, ConcurrentRunsLeaveNothingBehind) {
  TempDir home;
  ServerProcess server(doubleEnv(home));
  ASSERT_TRUE(server.waitReady());
  ASSERT_EQ(runCli(server.port(), {"view", "out:warm"}).status, 200u);
  const Holdings before = holdingsOf(server.pid(), idleDescriptors(server.pid()));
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
  EXPECT_TRUE(eventually([&] {
    return (after = holdingsOf(server.pid(), openDescriptors(server.pid()))) == before;
  })) << "descriptors "
      << ::testing::PrintToString(before.descriptors) << " -> "
      << ::testing::PrintToString(after.descriptors) << ", threads " << before.threads << " -> "
      << after.threads << ", children " << after.children.size();
  // The lingering processes are not the service's; the test ends them.
  killLingering(home);
}

}  // namespace
}  // namespace nv::test
