/*
 * Checks how log lines are grouped into writes to standard error and in what order they come out.
 * The fixture puts one end of a socket pair in place of standard error, the tests log from a
 * loop's handler or another thread, and writes() empties the other end for comparison. Reading
 * removes the packets, so a call reports only what came since the one before.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace nv {
namespace {

// Standard error replaced by a packet socket, so that every write(2) of the
// log arrives as one packet and the writes can be counted.
class LogWrites : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends_), 0);
    // Copied first, because dup2 closes the original and TearDown needs it back.
    savedStderr_ = ::dup(STDERR_FILENO);
    ASSERT_GE(::dup2(ends_[0], STDERR_FILENO), 0);
  }
  void TearDown() override {
    ::dup2(savedStderr_, STDERR_FILENO);
    for (int fd : {savedStderr_, ends_[0], ends_[1]}) ::close(fd);
  }

  // The writes so far, each without the time stamps of its lines.
  std::vector<std::string> writes() {
    std::vector<std::string> seen;
    char packet[65536];
    for (;;) {
      // Does not wait: once no packet is left, recv returns -1 and the loop ends.
      const ssize_t n = ::recv(ends_[1], packet, sizeof packet, MSG_DONTWAIT);
      if (n <= 0) return seen;
      static const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
      seen.push_back(std::regex_replace(std::string(packet, static_cast<std::size_t>(n)), kStamp,
                                        ""));
    }
  }

  int ends_[2] = {-1, -1};
  int savedStderr_ = -1;
};

TEST_F(LogWrites, LinesQueuedInOneTurnGoOutInOneWriteOnceTheTurnIsOver) {
  boost::asio::io_context loop;
  boost::asio::post(loop, [&] {
    logLineAfterTurn("GET /health 0s", loop.get_executor());
    logLineAfterTurn("GET /skill 1ms", loop.get_executor());
    EXPECT_TRUE(writes().empty()) << "written before the turn was over";
  });
  loop.run();
  EXPECT_EQ(writes(), std::vector<std::string>{"GET /health 0s\nGET /skill 1ms\n"});
}

TEST_F(LogWrites, AnImmediateLineComesAfterTheLinesItsThreadQueued) {
  boost::asio::io_context loop;
  boost::asio::post(loop, [&] {
    logLineAfterTurn("queued", loop.get_executor());
    // Takes the waiting line out with its own in one write, so only the third line is left for
    // later.
    logLine("now");
    logLineAfterTurn("queued later", loop.get_executor());
  });
  loop.run();
  EXPECT_EQ(writes(), (std::vector<std::string>{"queued\nnow\n", "queued later\n"}));
}

TEST_F(LogWrites, LinesOfALoopThatNoLongerRunsAreFlushedOnDemand) {
  boost::asio::io_context stopped;
  // This loop never runs, so the line waits until the explicit flush, made here from a different
  // thread.
  std::thread([&] { logLineAfterTurn("left behind", stopped.get_executor()); }).join();
  EXPECT_TRUE(writes().empty());
  flushQueuedLogLines();
  EXPECT_EQ(writes(), std::vector<std::string>{"left behind\n"});
}

}  // namespace
}  // namespace nv
