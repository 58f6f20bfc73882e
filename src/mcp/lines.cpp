/*
 * Frames messages for the child as single lines and cuts its output back into lines. LineReader
 * keeps one buffer in which begin_ <= scanned_ <= end_ holds: readLine looks for a line feed from
 * scanned_ on, and without one makes room, reads more at end_ and tries again.
 */
#include "mcp/lines.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "base/utf8.h"

namespace nv {

namespace asio = boost::asio;

std::string appendLine(std::string_view body) {
  const std::string_view message = trimUnicodeSpace(body);
  std::string line;
  line.reserve(message.size() + 1);  // the line feed too, without growing
  line.append(message);
  // One byte replaces one byte: the spans that readMCPMessage pairs with this line rely on nothing
  // inside it moving.
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  line += '\n';
  return line;
}

LineReader::LineReader(asio::posix::stream_descriptor source, std::int64_t maxBodyBytes)
    : source_(std::move(source)),
      maxCapacity_(std::max(kInitialCapacity,
                            static_cast<std::size_t>(std::max<std::int64_t>(maxBodyBytes, 0)))),
      buffer_(kInitialCapacity) {}

asio::awaitable<Result<std::optional<OutputLine>>> LineReader::readLine() {
  for (;;) {
    const char* scanFrom = buffer_.data() + scanned_;
    const void* lineFeed = std::memchr(scanFrom, '\n', end_ - scanned_);
    const std::size_t lineEnd =
        lineFeed ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - buffer_.data())
                 : end_;
    if (cut_ && (lineFeed || ended_)) {
      cut_->skipped += lineEnd - begin_;
      begin_ = std::min(lineEnd + 1, end_);
      scanned_ = begin_;
      OutputLine kept = std::move(*cut_);
      cut_.reset();
      co_return kept;
    }
    if (lineFeed) co_return OutputLine{takeLine(lineEnd), false, 0};
    scanned_ = end_;
    if (ended_) {
      if (begin_ == end_) co_return std::nullopt;
      co_return OutputLine{takeLine(end_), false, 0};
    }
    // Either branch leaves free space after end_; a read into an empty range would bring nothing
    // and the loop would spin.
    if (cut_) {
      cut_->skipped += end_ - begin_;
      begin_ = scanned_ = end_ = 0;
    } else if (!makeRoom()) {
      cut_ = OutputLine{std::string(buffer_.data() + begin_, end_ - begin_), true, 0};
      begin_ = scanned_ = end_ = 0;
    }

    boost::system::error_code ec;
    const std::size_t n =
        co_await source_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                                         asio::redirect_error(asio::use_awaitable, ec));
    end_ += n;
    if (ec == asio::error::eof) {
      // The loop goes round once more, so that bytes left without a line feed are handed out
      // before nullopt.
      ended_ = true;
    } else if (ec) {
      co_return fail(ErrorKind::toolFailure, "read vellix mcp output: " + osReason(ec.value()));
    }
  }
}

void LineReader::close() {
  boost::system::error_code ignored;
  source_.close(ignored);
}

std::string LineReader::takeLine(std::size_t lineEnd) {
  std::size_t length = lineEnd - begin_;
  if (length > 0 && buffer_[lineEnd - 1] == '\r') --length;
  std::string line(buffer_.data() + begin_, length);
  begin_ = std::min(lineEnd + 1, end_);
  scanned_ = begin_;
  return line;
}

bool LineReader::makeRoom() {
  if (end_ < buffer_.size()) return true;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
    return true;
  }
  // Reached only with begin_ at 0, so readLine can keep the whole buffer as the start of a cut
  // line.
  if (buffer_.size() >= maxCapacity_) return false;
  buffer_.resize(std::min(buffer_.size() * 2, maxCapacity_));
  return true;
}

}  // namespace nv
