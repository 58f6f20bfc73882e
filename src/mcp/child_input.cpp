#include "mcp/child_input.h"

#include <sys/uio.h>

#include <array>
#include <cerrno>

namespace nv {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The most lines handed to one write.
constexpr std::size_t kLinesPerWrite = 64;

}  // namespace

ChildInput::ChildInput(asio::posix::stream_descriptor pipe) : pipe_(std::move(pipe)) {
  error_code ignored;
  pipe_.non_blocking(true, ignored);
}

std::uint64_t ChildInput::queue(std::string line, MemoryCharge held) {
  // A closed pipe takes nothing more: the child has been let go of.
  if (!pipe_.is_open()) return taken_ + backlog_;
  backlog_ += line.size();
  const std::uint64_t mark = taken_ + backlog_;
  pending_.push_back(Queued{std::move(line), std::move(held)});
  (void)push();  // a failure shows again to whoever drains next
  return mark;
}

Result<> ChildInput::push() {
  while (!pending_.empty()) {
    std::array<iovec, kLinesPerWrite> parts;
    std::size_t count = 0;
    for (auto it = pending_.begin(); it != pending_.end() && count < parts.size(); ++it, ++count) {
      const std::size_t skip = count == 0 ? offset_ : 0;
      parts[count] = iovec{it->bytes.data() + skip, it->bytes.size() - skip};
    }
    const ssize_t n = ::writev(pipe_.native_handle(), parts.data(), static_cast<int>(count));
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      if (errno == EINTR) continue;
      return fail(ErrorKind::toolFailure, "write vellix mcp input: " + osReason(errno));
    }
    auto written = static_cast<std::size_t>(n);
    taken_ += written;
    backlog_ -= written;
    while (written > 0) {
      const std::size_t left = pending_.front().bytes.size() - offset_;
      if (written < left) {
        offset_ += written;
        break;
      }
      written -= left;
      offset_ = 0;
      pending_.pop_front();
    }
  }
  return {};
}

void ChildInput::drainInBackground() {
  if (backgroundWait_ || !pipe_.is_open() || !push() || pending_.empty()) return;
  backgroundWait_ = true;
  pipe_.async_wait(asio::posix::stream_descriptor::wait_write,
                   [self = shared_from_this()](error_code ec) {
                     self->backgroundWait_ = false;
                     if (!ec) self->drainInBackground();
                   });
}

void ChildInput::close() {
  error_code ignored;
  pipe_.close(ignored);
  pending_.clear();
  offset_ = 0;
  backlog_ = 0;
}

}  // namespace nv
