// The memory budget over what the service holds for clients, against the
// real binary: a run whose own output is too large is ended, one that the
// output others hold leaves no room for is ended as busy, a run or a
// request body that finds the budget spent is refused as busy, and what a
// client that never reads its reply holds is given back when it goes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "json/json_out.h"
#include "tool_double.h"

namespace nv::test {
namespace {

constexpr const char* kTooLarge =
    R"({"ok":false,"exitCode":-1,"stdout":"","stderr":"vellix output too large"})";
constexpr const char* kRunsBusy = R"({"error":"tool runs are busy","ok":false})";

std::uint64_t mebibytes(std::uint64_t n) { return n << 20; }

// What the service keeps of `bytes` bytes of "x" as a JSON string, in
// memory, the room of its last block included: what such an output takes
// of the budget.
std::uint64_t footprintOfOutput(std::uint64_t bytes) {
  JsonStringWriter literal;
  const std::string piece(64 * 1024, 'x');
  for (std::uint64_t left = bytes; left > 0; left -= std::min<std::uint64_t>(left, piece.size())) {
    literal.write(std::string_view(piece).substr(0, std::min<std::uint64_t>(left, piece.size())));
  }
  return literal.footprint();
}

// The most the kernel may buffer of one reply between the service and a
// client that reads nothing: the largest send buffer it gives a socket.
std::uint64_t largestSendBuffer() {
  std::ifstream sizes("/proc/sys/net/ipv4/tcp_wmem");
  std::uint64_t least = 0, usual = 0, most = 0;
  sizes >> least >> usual >> most;
  return std::max<std::uint64_t>(most, mebibytes(4));
}

// A client that asks for a run and then reads nothing: the reply stays with
// the service for as long as the client is connected.
class StalledClient {
 public:
  StalledClient(unsigned short port, const std::vector<std::string>& args) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string body = cliBody(args);
    const std::string request = "POST /api/cli HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  ~StalledClient() { ::close(fd_); }

  // Waits until the reply has begun to arrive: the run is over and the
  // service holds its reply.
  bool replyBegun() const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 60'000) == 1;
  }

 private:
  int fd_ = -1;
};

TEST(MemoryBudget, ARunPastTheLargestOutputIsEndedAndGivesBackItsSlot) {
  TempDir home;
  ServerProcess server(doubleEnv(home, {{"VELLIX_MAX_OUTPUT", std::to_string(mebibytes(1))},
                                        {"VELLIX_MAX_RUNS", "1"}}));
  ASSERT_TRUE(server.waitReady());
  const Response cut = runCli(server.port(), {"view", "pidfile:tool.pid", "flood:2", "sleep:60000"});
  EXPECT_EQ(cut.status, 400u);
  EXPECT_EQ(cut.body, kTooLarge);
  const pid_t tool = readPidFile(home, "tool.pid");
  ASSERT_GT(tool, 0);
  EXPECT_TRUE(eventually([&] { return !processExists(tool); }));
  // Its one slot is free again; an output under the limit is served whole.
  const Response next = runCli(server.port(), {"view", "bulk:512"});
  EXPECT_EQ(next.status, 200u);
  EXPECT_EQ(parseResult(next).stdoutText, std::string(512 * 1024, 'x'));
}

TEST(MemoryBudget, OutputThatOthersLeaveNoRoomForEndsTheRunAsBusy) {
  TempDir home;
  const std::uint64_t held = largestSendBuffer() * 2;
  const std::uint64_t budget = footprintOfOutput(held) + mebibytes(4);
  ServerProcess server(doubleEnv(home, {{"VELLIX_MEMORY_BUDGET", std::to_string(budget)},
                                        {"VELLIX_MAX_OUTPUT", std::to_string(budget)}}));
  ASSERT_TRUE(server.waitReady());
  {
    StalledClient stalled(server.port(), {"view", "bulk:" + std::to_string(held / 1024)});
    ASSERT_TRUE(stalled.replyBegun());
    // Under the largest output, but more than the budget has left.
    const Response cut =
        runCli(server.port(), {"view", "pidfile:tool.pid", "bulk:8192", "sleep:60000"});
    EXPECT_EQ(cut.status, 503u);
    EXPECT_EQ(cut.header("retry-after"), "1");
    EXPECT_EQ(cut.body, kTooLarge);
    const pid_t tool = readPidFile(home, "tool.pid");
    ASSERT_GT(tool, 0);
    EXPECT_TRUE(eventually([&] { return !processExists(tool); }));
  }
  // The client that held the budget has gone, and with it what it held.
  idleDescriptors(server.pid());
  const Response served = runCli(server.port(), {"view", "bulk:8192"});
  EXPECT_EQ(served.status, 200u);
  EXPECT_EQ(parseResult(served).stdoutText.size(), mebibytes(8));
}

TEST(MemoryBudget, ARunThatFindsTheBudgetSpentIsRefusedAsBusy) {
  TempDir home;
  const std::uint64_t held = largestSendBuffer() * 2;
  // Room for the stalled reply, and for less than one pipe's worth more.
  const std::uint64_t budget = footprintOfOutput(held) + footprintOfOutput(0) + 512 * 1024;
  ServerProcess server(doubleEnv(home, {{"VELLIX_MEMORY_BUDGET", std::to_string(budget)},
                                        {"VELLIX_MAX_OUTPUT", std::to_string(budget)}}));
  ASSERT_TRUE(server.waitReady());
  StalledClient stalled(server.port(), {"view", "bulk:" + std::to_string(held / 1024)});
  ASSERT_TRUE(stalled.replyBegun());
  const Response refused = runCli(server.port(), {"view", "pidfile:tool.pid"});
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.header("retry-after"), "1");
  EXPECT_EQ(refused.body, kRunsBusy);
  EXPECT_EQ(readPidFile(home, "tool.pid"), -1) << "a tool was started";
}

TEST(MemoryBudget, ARequestBodyThatFindsNoRoomIsRefusedAsBusy) {
  TempDir home;
  ServerProcess server(doubleEnv(home, {{"VELLIX_MEMORY_BUDGET", std::to_string(mebibytes(1))}}));
  ASSERT_TRUE(server.waitReady());
  const std::string body = R"({"path":")" + std::string(mebibytes(1) + 1, 'a') + R"("})";
  const Response refused = fetch(server.port(), "POST", "/api/mkdir", body);
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.header("retry-after"), "1");
  EXPECT_EQ(refused.body, kRunsBusy);
}

}  // namespace
}  // namespace nv::test
