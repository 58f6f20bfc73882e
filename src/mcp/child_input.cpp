#include "mcp/child_input.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nv {

namespace asio = boost::asio;
using boost::system::error_code;

ChildInput::ChildInput(asio::posix::stream_descriptor pipe) : pipe_(std::move(pipe)) {
  error_code ignored;
  pipe_.non_blocking(true, ignored);
}

std::uint64_t ChildInput::queue(std::string_view bytes) {
  // Written bytes are dropped only once the queue is empty, or once they
  // make up most of it, so that each byte is moved a bounded number of times.
  if (offset_ == pending_.size() || offset_ > pending_.size() / 2) {
    pending_.erase(0, offset_);
    offset_ = 0;
  }
  pending_.append(bytes);
  const std::uint64_t mark = taken_ + backlog();
  (void)push();  // a failure shows again to whoever waits
  return mark;
}

Result<> ChildInput::push() {
  while (offset_ < pending_.size()) {
    error_code ec;
    const std::size_t n = pipe_.write_some(
        asio::buffer(pending_.data() + offset_, pending_.size() - offset_), ec);
    offset_ += n;
    taken_ += n;
    if (ec == asio::error::would_block || ec == asio::error::try_again) return {};
    if (ec) return fail(ErrorKind::toolFailure, "write vellix mcp input: " + osReason(ec.value()));
  }
  return {};
}

asio::awaitable<Result<>> ChildInput::drainTo(std::uint64_t mark) {
  // Held across the waits: the bridge may let go of this input meanwhile.
  const auto self = shared_from_this();
  for (;;) {
    if (auto pushed = push(); !pushed) co_return pushed;
    if (taken_ >= mark) co_return Result<>{};
    error_code ec;
    co_await pipe_.async_wait(asio::posix::stream_descriptor::wait_write,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return fail(ErrorKind::toolFailure, "write vellix mcp input: " + osReason(ec.value()));
  }
}

void ChildInput::drainInBackground() {
  if (backgroundWait_ || !push() || backlog() == 0) return;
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
}

}  // namespace nv
