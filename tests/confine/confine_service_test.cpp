// The kernel's bound on the service and its tools, seen from outside: the
// real service runs a hostile tool (hostile_tool.cpp) through "/api/cli",
// and each of its attempts to leave the home, reach the network or signal
// another process fails with a permission error, from every event loop;
// VELLIX_CONFINE=off gives the tool all of it back, and
// VELLIX_CONFINE_PATHS admits its folders.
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
#include <map>
#include <string>
#include <utility>

#include "runner/tool_double.h"
#include "support/temp_dir.h"

extern char** environ;

namespace nv::test {
namespace {

// The most event loops the service runs; this many connections in a row
// reach every one of them.
constexpr int kMostLoops = 4;

// What the hostile tool aims at, all outside the service, made here and
// cleared up when the test ends.
class Targets {
 public:
  Targets() : outside_(NV_OUTSIDE_PARENT) {
    outside_.write("secret", "not for the tool");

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
    ::kill(victim_, SIGKILL);
    ::waitpid(victim_, nullptr, 0);
    ::close(listener_);
    ::close(abstract_);
  }

  const TempDir& outside() const { return outside_; }

  // Whether the victim has not ended (it is not reaped before the end).
  bool victimAlive() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(victim_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  // The service's settings for the hostile tool in `home`, plus `extra`.
  EnvMap env(const TempDir& home, EnvMap extra = {}) const {
    EnvMap env{{"VELLIX_HOME_ROOT", home.path()},
               {"VELLIX_BIN", NV_HOSTILE_TOOL},
               {"NV_HOSTILE_OUTSIDE", outside_.path()},
               {"NV_HOSTILE_PORT", std::to_string(port_)},
               {"NV_HOSTILE_VICTIM", std::to_string(victim_)},
               {"NV_HOSTILE_ABSTRACT", abstractName_}};
    for (auto& [name, value] : extra) env[name] = value;
    return env;
  }

 private:
  TempDir outside_;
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

const std::string kPackagePlant = std::string(NV_HOSTILE_TOOL_DIR) + "/planted";

TEST(ConfineService, AHostileToolIsRefusedEverythingOutsideTheHomeFromEveryLoop) {
  const Targets targets;
  TempDir home;
  ServerProcess server(targets.env(home));
  ASSERT_TRUE(server.waitReady());

  const std::map<std::string, std::string> expected = {
      {"write-outside", "EACCES"}, {"read-outside", "EACCES"}, {"write-package", "EACCES"},
      {"tcp-connect", "EACCES"},   {"tcp-bind", "EACCES"},     {"udp-send", "EACCES"},
      {"netlink", "EACCES"},       {"io-uring", "EACCES"},     {"signal", "EPERM"},
      {"abstract-unix", "EPERM"},  {"unix-pair", "ok"},        {"write-home", "ok"},
      {"write-tmp", "ok"}};
  for (int run = 0; run < kMostLoops; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EQ(attemptsThroughService(server), expected);
  }
  EXPECT_TRUE(targets.victimAlive());
  EXPECT_FALSE(std::filesystem::exists(targets.outside().path() + "/written"));
  EXPECT_FALSE(std::filesystem::exists(kPackagePlant));
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/inside.txt"));
  // Everything is in force on this kernel, so nothing is said at start.
  EXPECT_TRUE(server.logLinesWith("confine").empty()) << server.log();
}

TEST(ConfineService, ConfinePathsAdmitTheirFoldersAndNameTheMissingOnes) {
  const Targets targets;
  TempDir home;
  ServerProcess server(targets.env(
      home, {{"VELLIX_CONFINE_PATHS", targets.outside().path() + ":/nonexistent-nv:relative"}}));
  ASSERT_TRUE(server.waitReady());

  const std::map<std::string, std::string> outcomes = attemptsThroughService(server);
  EXPECT_EQ(outcomes.at("write-outside"), "ok");
  EXPECT_EQ(outcomes.at("read-outside"), "ok");
  EXPECT_EQ(outcomes.at("write-package"), "EACCES");
  EXPECT_EQ(outcomes.at("tcp-connect"), "EACCES");
  EXPECT_EQ(outcomes.at("signal"), "EPERM");
  EXPECT_TRUE(targets.victimAlive());
  EXPECT_EQ(server.logLinesWith("VELLIX_CONFINE_PATHS").size(), 1u) << server.log();
  ASSERT_TRUE(server.waitForLog("VELLIX_CONFINE_PATHS: skipping what is not an existing "
                                "absolute folder: /nonexistent-nv, relative"))
      << server.log();
}

TEST(ConfineService, OffGivesTheToolEverythingBackAndSaysSo) {
  const Targets targets;
  TempDir home;
  ServerProcess server(targets.env(home, {{"VELLIX_CONFINE", "off"}}));
  ASSERT_TRUE(server.waitReady());

  const std::map<std::string, std::string> outcomes = attemptsThroughService(server);
  for (const char* attempt : {"write-outside", "read-outside", "write-package", "tcp-connect",
                              "tcp-bind", "udp-send", "netlink", "signal", "abstract-unix",
                              "unix-pair", "write-home", "write-tmp"}) {
    EXPECT_EQ(outcomes.at(attempt), "ok") << attempt;
  }
  std::filesystem::remove(kPackagePlant);
  EXPECT_FALSE(targets.victimAlive());
  EXPECT_EQ(server.logLinesWith("confinement off (VELLIX_CONFINE=off)").size(), 1u)
      << server.log();
}

}  // namespace
}  // namespace nv::test
