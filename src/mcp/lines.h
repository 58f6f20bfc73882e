// The framing of the MCP child's standard input and output: one JSON-RPC
// message per line each way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nv {

// The line written to the child for a screened message body: Unicode white
// space trimmed from both ends, every line feed and carriage return inside
// turned into a blank, and one line feed appended. Inside valid JSON those
// two bytes can only stand between tokens, so the message is unchanged; a
// body spread over several lines would otherwise reach the child as several
// messages and every later reply would be paired with the wrong request.
std::string appendLine(std::string_view body);

// One line of the child's output, or what was kept of one too long.
struct OutputLine {
  std::string text;
  // The line did not fit with its line break: `text` is its start, and
  // `skipped` bytes after it were dropped up to its line feed.
  bool cut = false;
  std::uint64_t skipped = 0;
};

// Reads lines from the child's standard output. A line ends at a line feed;
// the line feed and one carriage return before it are not part of it. Text
// after the last line feed is delivered as a last line at end of input.
//
// The buffer starts at 1 MiB and doubles as needed up to `maxBodyBytes`, so
// the longest line accepted whole, its line break included, is the larger of
// 1 MiB and maxBodyBytes. A longer line is kept up to the full buffer and the
// rest of it skipped up to its line feed. Bytes read past a line stay
// buffered for the next call. Not thread-safe: one read at a time, by the
// owner of the stream.
class LineReader {
 public:
  static constexpr std::size_t kInitialCapacity = std::size_t{1} << 20;

  // Takes over `source`.
  LineReader(boost::asio::posix::stream_descriptor source, std::int64_t maxBodyBytes);

  // The next line, or nullopt when the output ended before another line.
  // Fails with the read failure. Cancelling the read (through
  // the awaiting coroutine's cancellation slot) fails it with the reason
  // "operation canceled"; the reader must then not be used again.
  boost::asio::awaitable<Result<std::optional<OutputLine>>> readLine();

  // Closes the pipe: a pending readLine fails with the reason "operation
  // canceled", and every later one fails too.
  void close();

 private:
  // Hands out the unread bytes up to `lineEnd` as a line (less one trailing
  // carriage return) and drops them, and the line feed at `lineEnd` if there
  // is one, from the buffer.
  std::string takeLine(std::size_t lineEnd);
  // Moves the unread bytes to the front of the buffer and grows it when
  // they fill it. False when the buffer is full and may not grow.
  bool makeRoom();

  boost::asio::posix::stream_descriptor source_;
  std::size_t maxCapacity_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;    // first byte not yet handed out
  std::size_t scanned_ = 0;  // bytes before this hold no line feed
  std::size_t end_ = 0;      // end of the bytes read
  bool ended_ = false;       // the output has ended
  // A line too long for the buffer: its first bytes, and how many after
  // them have been dropped so far.
  std::optional<OutputLine> cut_;
};

}  // namespace nv
