#include "mcp/lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <thread>
#include <vector>

namespace nv {
namespace {

TEST(AppendLine, MakesOneLineOfTheBody) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1})", "{\"a\":1}\n"},
      {" \n\t{\"a\":1}\r\n \n", "{\"a\":1}\n"},
      // Unicode white space at the ends goes too (U+00A0, U+2028).
      {"\xc2\xa0{}\xe2\x80\xa8", "{}\n"},
      // Line breaks between tokens become blanks: one message, one line.
      {"{\n  \"a\": 1,\r\n  \"b\": [\n2]\n}", "{   \"a\": 1,    \"b\": [ 2] }\n"},
      // Escaped line breaks inside strings are no line breaks and stay.
      {R"({"a":"x\ny"})", "{\"a\":\"x\\ny\"}\n"},
      {"", "\n"},
  };
  for (const auto& [body, line] : cases) EXPECT_EQ(appendLine(body), line);
}

// Everything readLine yields for the child output `output` under
// `maxBodyBytes`, until the end of output or the first failure (written
// as "error: message"); a line too long as "cut: KEPT+SKIPPED" bytes.
std::vector<std::string> readAllLines(const std::string& output, std::int64_t maxBodyBytes) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([fd = fds[1], &output] {
    std::size_t done = 0;
    while (done < output.size()) {
      const ssize_t n = ::write(fd, output.data() + done, output.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });

  boost::asio::io_context io;
  auto lines = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        LineReader reader(boost::asio::posix::stream_descriptor(io, fds[0]), maxBodyBytes);
        std::vector<std::string> seen;
        for (;;) {
          auto line = co_await reader.readLine();
          if (!line) {
            seen.push_back("error: " + line.error().message);
            co_return seen;
          }
          if (!*line) co_return seen;
          if ((*line)->cut) {
            seen.push_back("cut: " + std::to_string((*line)->text.size()) + "+" +
                           std::to_string((*line)->skipped));
          } else {
            seen.push_back(std::move((*line)->text));
          }
        }
      },
      boost::asio::use_future);
  io.run();
  writer.join();
  return lines.get();
}

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
  EXPECT_EQ(readAllLines("a\nb\r\n\n\r\r\nlast", 0), (Lines{"a", "b", "", "\r", "last"}));
  EXPECT_EQ(readAllLines("last\r", 0), (Lines{"last"}));
  EXPECT_EQ(readAllLines("", 0), Lines{});
}

TEST(LineReader, CutsALineLongerThanTheLargerOfOneMebibyteAndMaxBodyBytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    std::int64_t maxBodyBytes;
    std::size_t longest;  // the longest line that passes, line feed included
  };
  for (const Case c : {Case{1000, kMiB}, Case{-5, kMiB}, Case{kMiB + kMiB / 2, kMiB + kMiB / 2},
                       Case{3 * kMiB, 3 * kMiB}}) {
    const std::string fits(c.longest - 1, 'x');
    const std::string over(c.longest, 'y');
    // Lines read before a long one leave room that later lines may use.
    EXPECT_EQ(readAllLines("a\n" + fits + "\nb\n", c.maxBodyBytes), (Lines{"a", fits, "b"}))
        << c.maxBodyBytes;
    // A longer one is kept up to the full buffer and skipped to its line
    // feed; the lines after it are read as ever, also at the end of output.
    const std::string kept = "cut: " + std::to_string(c.longest) + "+" +
                             std::to_string(over.size() + 3 * kMiB - c.longest);
    EXPECT_EQ(readAllLines("a\n" + over + std::string(3 * kMiB, 'z') + "\nb\n", c.maxBodyBytes),
              (Lines{"a", kept, "b"}))
        << c.maxBodyBytes;
    EXPECT_EQ(readAllLines(over, c.maxBodyBytes), (Lines{"cut: " + std::to_string(c.longest) + "+0"}));
  }
}

}  // namespace
}  // namespace nv
