// A home drive replaced under a running service, seen from outside: the home
// root moved away and a new folder made in its place. Confined, the service
// can no longer reach it (the kernel's rules hold the folder it started
// with), so every request that needs the home is answered 503 with the
// reason and the log says so once, while /health stays as it was. Unconfined
// the new folder is simply served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "confine/landlock.h"
#include "runner/tool_double.h"
#include "support/temp_dir.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReplaced =
    "the home drive was replaced: only a restart of the service restores access";

std::string statusReply(const std::string& message) {
  return R"({"error":")" + message + R"(","ok":false})";
}

struct Request {
  const char* method;
  const char* target;
  const char* body;
};

// Every kind of request that needs the home.
const Request kNeedHome[] = {
    {"GET", "/api/files?dir=.", ""},
    {"POST", "/api/mkdir", R"({"path":"Reports"})"},
    {"POST", "/api/cli", R"({"args":["view","out:ran"]})"},
    {"GET", "/preview?path=a.docx", ""},
};

// How the home is replaced: moved away, or removed (a file system may then
// give the new folder the old one's inode number).
enum class Replacement { movedAway, removed };

class HomeReplaced : public ::testing::TestWithParam<Replacement> {
 protected:
  // Starts the service on parent/home with VELLIX_CONFINE `confine`, checks
  // that it serves the home, then replaces the home with a new folder.
  void startAndReplace(const std::string& confine) {
    fs::create_directory(home_);
    server_.emplace(EnvMap{{"VELLIX_HOME_ROOT", home_},
                           {"VELLIX_BIN", fakeVellixPath()},
                           {"VELLIX_CONFINE", confine}});
    ASSERT_TRUE(server_->waitReady());
    ASSERT_EQ(fetch(server_->port(), "GET", "/api/files?dir=.").status, 200u);
    if (GetParam() == Replacement::movedAway) {
      fs::rename(home_, home_ + ".old");
    } else {
      fs::remove(home_);
    }
    fs::create_directory(home_);
  }

  TempDir parent_;
  const std::string home_ = parent_.path() + "/home";
  std::optional<ServerProcess> server_;
};

TEST_P(HomeReplaced, ConfinedEveryRequestThatNeedsTheHomeIsAnswered503) {
  if (probeLandlock().abi == 0) GTEST_SKIP() << "needs Landlock: " << probeLandlock().whyNone;
  startAndReplace("");
  const std::string health = fetch(server_->port(), "GET", "/health").body;
  for (const Request& r : kNeedHome) {
    SCOPED_TRACE(r.target);
    const Response response = fetch(server_->port(), r.method, r.target, r.body);
    EXPECT_EQ(response.status, 503u);
    EXPECT_EQ(response.body, statusReply(kReplaced));
    EXPECT_FALSE(response.has("retry-after"));
  }
  const Response call = fetch(
      server_->port(), "POST", "/mcp",
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"vellix",)"
      R"("arguments":{"command":"view","file":"a.docx"}}})",
      {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}});
  EXPECT_EQ(call.body, std::string(R"({"error":{"code":-32603,"message":")") + kReplaced +
                           R"("},"id":7,"jsonrpc":"2.0"})");

  const Response healthAfter = fetch(server_->port(), "GET", "/health");
  EXPECT_EQ(healthAfter.status, 200u);
  EXPECT_EQ(healthAfter.body, health);
  EXPECT_FALSE(fs::exists(home_ + "/Reports"));
  EXPECT_FALSE(fs::exists(home_ + "/ran"));
  ASSERT_TRUE(server_->waitForLog(kReplaced));
  const auto lines = server_->logLinesWith(kReplaced);
  ASSERT_EQ(lines.size(), 1u) << server_->log();
  EXPECT_NE(lines.front().find(home_ + ": it is another folder now"), std::string::npos)
      << lines.front();
}

TEST_P(HomeReplaced, UnconfinedTheNewFolderIsServed) {
  startAndReplace("off");
  EXPECT_EQ(fetch(server_->port(), "POST", "/api/mkdir", R"({"path":"Reports"})").status, 200u);
  EXPECT_TRUE(fs::is_directory(home_ + "/Reports"));
  EXPECT_TRUE(server_->logLinesWith(kReplaced).empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, HomeReplaced,
                         ::testing::Values(Replacement::movedAway, Replacement::removed),
                         [](const auto& param) {
                           return param.param == Replacement::movedAway ? "MovedAway" : "Removed";
                         });

}  // namespace
}  // namespace nv::test
