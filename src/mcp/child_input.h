// The bridge's end of the MCP child's standard input: one ordered queue of
// bytes, written as the pipe takes them without ever blocking the loop.
//
// Two kinds of lines go to the child: the messages the bridge carries, one
// at a time, and the answers to the child's own requests, which may pile up
// while the child does not read. All of them pass through this queue, so a
// line is never cut into by another.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nv {

// Shared by the bridge and its pending waits, so that a wait that completes
// after the child has been let go of finds the object still there. Not
// thread-safe: every call on the pipe's own executor.
class ChildInput : public std::enable_shared_from_this<ChildInput> {
 public:
  // Takes over `pipe` and makes it non-blocking.
  explicit ChildInput(boost::asio::posix::stream_descriptor pipe);

  // Queues `bytes` behind everything queued before and writes what the pipe
  // takes now. Returns the mark that taken() reaches once the last of them
  // has been written.
  std::uint64_t queue(std::string_view bytes);

  // Bytes written to the pipe since it was made.
  std::uint64_t taken() const { return taken_; }

  // Bytes queued and not yet written.
  std::size_t backlog() const { return pending_.size() - offset_; }

  // Waits until taken() reaches `mark`. Fails with "write vellix mcp input:
  // REASON" when the pipe fails or is closed first.
  boost::asio::awaitable<Result<>> drainTo(std::uint64_t mark);

  // Keeps writing the queue, as the pipe takes it, until it is empty, the
  // pipe fails or it is closed; no one waits for that. Idempotent.
  void drainInBackground();

  // Closes the pipe: the queue is dropped and every wait ends.
  void close();

 private:
  // Writes what the pipe takes now. A full pipe is no failure.
  Result<> push();

  boost::asio::posix::stream_descriptor pipe_;
  std::string pending_;     // queued bytes; those before offset_ are written
  std::size_t offset_ = 0;
  std::uint64_t taken_ = 0;
  bool backgroundWait_ = false;  // drainInBackground waits for room
};

}  // namespace nv
