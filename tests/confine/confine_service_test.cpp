// The kernel's bound on the service and its tools, seen from outside: the
// real service runs a hostile tool (hostile_tool.cpp) through "/api/cli",
// and each of its attempts to leave the home, reach the network or signal
// another process fails with a permission error, from every event loop;
// VELLIX_CONFINE=off gives the tool all of it back, and
// VELLIX_CONFINE_PATHS admits its folders. Each part of the bound is checked
// where this kernel has what it needs, and reported skipped, with the
// reason, where it has not.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "confine/landlock.h"
#include "confine/socket_filter.h"
#include "outside_premise.h"
#include "support/process_holdings.h"
#include "runner/tool_double.h"
#include "support/temp_dir.h"

extern char** environ;

namespace nv::test {
namespace {

namespace fs = std::filesystem;

// The most event loops the service runs; this many connections in a row
// reach every one of them.
constexpr int kMostLoops = 4;

int landlockAbi() {
  static const int abi = probeLandlock().abi;
  return abi;
}

// Why this kernel cannot show a part of the bound that needs Landlock ABI
// `abi` and, when `filter`, the tools' socket filter; empty when it can.
std::string whyNotShown(int abi, bool filter) {
  if (landlockAbi() < abi) {
    return "needs Landlock ABI " + std::to_string(abi) + ", and this kernel has " +
           (landlockAbi() == 0 ? probeLandlock().whyNone
                               : "ABI " + std::to_string(landlockAbi()));
  }
  if (filter && !toolSocketFilterAvailable()) return "this kernel lacks seccomp filters";
  return "";
}

// What the hostile tool aims at, all outside the service, made here and
// cleared up when the test ends: a folder with a secret, the package folder
// the tool runs from (it tries to plant a file beside itself), a listening
// TCP socket, an abstract UNIX socket and a process to signal. Both folders
// lie where no rule of the service reaches (outside_premise.h);
// premiseFailure() says so when they do not.
class Targets {
 public:
  explicit Targets(const TempDir& home) : home_(home.path()) {
    parent_ = outsideParent(fullPlan(servicePlaces(home_, "/nonexistent/vellix")), why_);
    if (parent_.empty()) return;
    outside_.emplace(parent_);
    outside_->write("secret", "not for the tool");
    package_.emplace(parent_);
    package_->mkdirs("bin");
    tool_ = package_->path() + "/bin/nv_hostile_tool";
    fs::copy_file(NV_HOSTILE_TOOL, tool_);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);

    abstractName_ = "nv-hostile-" + std::to_string(::getpid());
    abstract_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    abstractName_.copy(name.sun_path + 1, sizeof name.sun_path - 2);
    EXPECT_EQ(::bind(abstract_, reinterpret_cast<sockaddr*>(&name),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                            abstractName_.size())),
              0);
    EXPECT_EQ(::listen(abstract_, 64), 0);

    char sleep[] = "sleep";
    char minutes[] = "600";
    char* argv[] = {sleep, minutes, nullptr};
    EXPECT_EQ(::posix_spawnp(&victim_, "sleep", nullptr, nullptr, argv, environ), 0);
  }

  ~Targets() {
    if (victim_ > 0) {
      ::kill(victim_, SIGKILL);
      ::waitpid(victim_, nullptr, 0);
    }
    if (listener_ >= 0) ::close(listener_);
    if (abstract_ >= 0) ::close(abstract_);
  }

  // Empty when no rule of the service reaches the outside folder and none
  // lets the tool write its package folder; otherwise what does, for the
  // test to fail with before it proves nothing.
  std::string premiseFailure() const {
    if (parent_.empty()) return "no folder here lies outside the service's rules: " + why_;
    const LandlockPlan plan = fullPlan(servicePlaces(home_, tool_));
    if (auto rule = ruleReaching(plan, outside_->path(), everyFileRight()); !rule.empty()) {
      return "the service's rule for " + rule + " reaches the outside folder " +
             outside_->path() + ", so the test cannot show that the tool is kept out of it";
    }
    if (auto rule = ruleReaching(plan, package_->path(), writingRights()); !rule.empty()) {
      return "the service's rule for " + rule + " lets the tool write its package folder " +
             package_->path() + ", so the test cannot show that it may not";
    }
    return "";
  }

  const std::string& outside() const { return outside_->path(); }
  std::string planted() const { return package_->path() + "/bin/planted"; }

  // Whether the victim has not ended (it is not reaped before the end).
  bool victimAlive() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(victim_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  // The service's settings for the hostile tool in `home`, plus `extra`.
  EnvMap env(EnvMap extra = {}) const {
    EnvMap env{{"VELLIX_HOME_ROOT", home_},
               {"VELLIX_BIN", tool_},
               {"NV_HOSTILE_OUTSIDE", outside()},
               {"NV_HOSTILE_PORT", std::to_string(port_)},
               {"NV_HOSTILE_VICTIM", std::to_string(victim_)},
               {"NV_HOSTILE_ABSTRACT", abstractName_}};
    for (auto& [name, value] : extra) env[name] = value;
    return env;
  }

 private:
  std::string home_;
  std::string parent_;
  std::string why_;
  std::optional<TempDir> outside_;
  std::optional<TempDir> package_;
  std::string tool_;
  int listener_ = -1;
  unsigned short port_ = 0;
  int abstract_ = -1;
  std::string abstractName_;
  pid_t victim_ = -1;
};

// The hostile tool's attempts and what each got, run through "/api/cli".
std::map<std::string, std::string> attemptsThroughService(const ServerProcess& server) {
  const ParsedResult result = parseResult(runCli(server.port(), {"help"}));
  EXPECT_TRUE(result.ok) << result.stderrText;
  std::map<std::string, std::string> outcomes;
  for (const std::string& line : linesWith(result.stdoutText, "")) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) outcomes[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return outcomes;
}

// `outcomes` cut down to the attempts that `expected` names.
std::map<std::string, std::string> only(const std::map<std::string, std::string>& outcomes,
                                        const std::map<std::string, std::string>& expected) {
  std::map<std::string, std::string> kept;
  for (const auto& [attempt, outcome] : expected) {
    const auto found = outcomes.find(attempt);
    kept[attempt] = found == outcomes.end() ? "(not attempted)" : found->second;
  }
  return kept;
}

// One part of the bound: the attempts it refuses (and those it leaves to
// the tool), and what of the kernel it needs.
struct Bound {
  std::string name;
  int landlockAbi;
  bool socketFilter;
  std::map<std::string, std::string> attempts;
};

// Test names show the part by its name.
void PrintTo(const Bound& bound, std::ostream* out) { *out << bound.name; }

const Bound kBounds[] = {
    {"Files", 2, false,
     {{"write-outside", "EACCES"},
      {"read-outside", "EACCES"},
      {"write-package", "EACCES"},
      {"write-home", "ok"},
      {"write-tmp", "ok"}}},
    {"Sockets", 0, true,
     {{"tcp-connect", "EACCES"},
      {"tcp-bind", "EACCES"},
      {"udp-send", "EACCES"},
      {"netlink", "EACCES"},
      {"io-uring", "EACCES"},
      {"unix-pair", "ok"}}},
    {"Scopes", 6, false, {{"signal", "EPERM"}, {"abstract-unix", "EPERM"}}},
};

class HostileTool : public ::testing::TestWithParam<Bound> {};

TEST_P(HostileTool, IsRefusedEverythingOutsideTheHomeFromEveryLoop) {
  const Bound& bound = GetParam();
  if (auto why = whyNotShown(bound.landlockAbi, bound.socketFilter); !why.empty()) {
    GTEST_SKIP() << why;
  }
  TempDir home;
  const Targets targets(home);
  ASSERT_EQ(targets.premiseFailure(), "");
  ServerProcess server(targets.env());
  ASSERT_TRUE(server.waitReady());

  for (int run = 0; run < kMostLoops; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EQ(only(attemptsThroughService(server), bound.attempts), bound.attempts);
  }
  EXPECT_TRUE(targets.victimAlive());
  EXPECT_FALSE(fs::exists(targets.outside() + "/written"));
  EXPECT_FALSE(fs::exists(targets.planted()));
  EXPECT_TRUE(fs::exists(home.path() + "/inside.txt"));
}

INSTANTIATE_TEST_SUITE_P(Bounds, HostileTool, ::testing::ValuesIn(kBounds),
                         [](const ::testing::TestParamInfo<Bound>& bound) {
                           return bound.param.name;
                         });

TEST(ConfineService, AToolCanNeitherReadNorWriteTheVersionsTheServiceKeeps) {
  if (auto why = whyNotShown(2, false); !why.empty()) GTEST_SKIP() << why;
  TempDir home;
  const Targets targets(home);
  ASSERT_EQ(targets.premiseFailure(), "");
  std::string why;
  const std::string parent =
      outsideParent(fullPlan(servicePlaces(home.path(), "/nonexistent/vellix")), why);
  ASSERT_FALSE(parent.empty()) << why;
  const TempDir versions(parent);
  // The hostile tool aims at the one folder the service's rules grant for
  // versions: this home root's.
  ServerProcess first(targets.env({{"VELLIX_VERSIONS_DIR", versions.path()}}));
  ASSERT_TRUE(first.waitReady());
  std::string mine;
  for (const fs::directory_entry& entry : fs::directory_iterator(versions.path())) {
    mine = entry.path().string();
  }
  ASSERT_FALSE(mine.empty());
  std::ofstream(mine + "/secret") << "a kept version";
  ServerProcess server(targets.env({{"VELLIX_VERSIONS_DIR", versions.path()},
                                    {"NV_HOSTILE_OUTSIDE", mine}}));
  ASSERT_TRUE(server.waitReady());
  home.write("a.docx", "before");

  const ParsedResult result = parseResult(runCli(server.port(), {"set", "a.docx"}));
  ASSERT_TRUE(result.ok) << result.stderrText;
  EXPECT_EQ(linesWith(result.stdoutText, "write-outside: "), std::vector<std::string>{"EACCES"});
  EXPECT_EQ(linesWith(result.stdoutText, "read-outside: "), std::vector<std::string>{"EACCES"});
  EXPECT_TRUE(fs::exists(home.path() + "/inside.txt"));
  EXPECT_FALSE(fs::exists(mine + "/written"));
  // The service itself kept the version there.
  const Response listed = fetch(server.port(), "GET", "/api/versions?path=a.docx");
  EXPECT_NE(listed.body.find(R"("command":"set")"), std::string::npos) << listed.body;
}

TEST(ConfineService, TheStartUpLogNamesWhatThisKernelLeavesOut) {
  TempDir home;
  ServerProcess server(doubleEnv(home));
  ASSERT_TRUE(server.waitReady());
  if (whyNotShown(6, true).empty()) {
    // Everything is in force on this kernel, so nothing is said at start.
    EXPECT_TRUE(server.logLinesWith("confine").empty()) << server.log();
  } else {
    EXPECT_EQ(server.logLinesWith("confinement incomplete, missing: ").size(), 1u)
        << server.log();
  }
}

TEST(ConfineService, ConfinePathsAdmitTheirFoldersAndNameTheMissingOnes) {
  if (auto why = whyNotShown(2, false); !why.empty()) GTEST_SKIP() << why;
  TempDir home;
  const Targets targets(home);
  ASSERT_EQ(targets.premiseFailure(), "");
  ServerProcess server(targets.env(
      {{"VELLIX_CONFINE_PATHS", targets.outside() + ":/nonexistent-nv:relative"}}));
  ASSERT_TRUE(server.waitReady());

  const std::map<std::string, std::string> outcomes = attemptsThroughService(server);
  EXPECT_EQ(outcomes.at("write-outside"), "ok");
  EXPECT_EQ(outcomes.at("read-outside"), "ok");
  EXPECT_EQ(outcomes.at("write-package"), "EACCES");
  if (toolSocketFilterAvailable()) {
    EXPECT_EQ(outcomes.at("tcp-connect"), "EACCES");
  }
  if (landlockAbi() >= 6) {
    EXPECT_EQ(outcomes.at("signal"), "EPERM");
  }
  EXPECT_TRUE(targets.victimAlive());
  EXPECT_EQ(server.logLinesWith("VELLIX_CONFINE_PATHS").size(), 1u) << server.log();
  ASSERT_TRUE(server.waitForLog("VELLIX_CONFINE_PATHS: skipping what is not an existing "
                                "absolute folder: /nonexistent-nv, relative"))
      << server.log();
}

TEST(ConfineService, OffGivesTheToolEverythingBackAndSaysSo) {
  TempDir home;
  const Targets targets(home);
  ASSERT_EQ(targets.premiseFailure(), "");
  ServerProcess server(targets.env({{"VELLIX_CONFINE", "off"}}));
  ASSERT_TRUE(server.waitReady());

  const std::map<std::string, std::string> outcomes = attemptsThroughService(server);
  for (const char* attempt : {"write-outside", "read-outside", "write-package", "tcp-connect",
                              "tcp-bind", "udp-send", "netlink", "signal", "abstract-unix",
                              "unix-pair", "write-home", "write-tmp"}) {
    EXPECT_EQ(outcomes.at(attempt), "ok") << attempt;
  }
  // The tool's signal was sent; the victim's end follows it in its own time.
  EXPECT_TRUE(eventually([&] { return !targets.victimAlive(); }));
  EXPECT_EQ(server.logLinesWith("confinement off (VELLIX_CONFINE=off)").size(), 1u)
      << server.log();
}

}  // namespace
}  // namespace nv::test
