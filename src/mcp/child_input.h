// The bridge's end of the MCP child's standard input: one ordered queue of
// lines, written as the pipe takes them without ever blocking the loop.
//
// Two kinds of lines go to the child: the messages the bridge carries, and
// the gateway's own lines (its initialize, cancellations, answers to the
// child's own requests), which may pile up while the child does not read.
// All of them pass through this queue, so a line is never cut into by
// another. Each line is kept as it was handed over, with the bytes it holds
// of the gateway's budget, and let go once written whole: a child that reads
// slowly leaves no buffer behind as large as its longest backlog.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/memory_budget.h"
#include "base/error.h"

namespace nv {

// Shared by the bridge and its pending waits, so that a wait that completes
// after the child has been let go of finds the object still there. Not
// thread-safe: every call on the pipe's own executor.
class ChildInput : public std::enable_shared_from_this<ChildInput> {
 public:
  // Takes over `pipe` and makes it non-blocking.
  explicit ChildInput(boost::asio::posix::stream_descriptor pipe);

  // Queues `line` behind everything queued before, with `held` given back
  // once it has been written, and writes what the pipe takes now. Returns
  // the mark that taken() reaches once the last of it has been written.
  std::uint64_t queue(std::string line, MemoryCharge held = {});

  // Bytes written to the pipe since it was made.
  std::uint64_t taken() const { return taken_; }

  // Bytes queued and not yet written.
  std::size_t backlog() const { return backlog_; }

  // Keeps writing the queue, as the pipe takes it, until it is empty, the
  // pipe fails or it is closed; no one waits for that. Idempotent.
  void drainInBackground();

  // Closes the pipe: the queue is dropped.
  void close();

 private:
  struct Queued {
    std::string bytes;
    MemoryCharge held;
  };

  // Writes what the pipe takes now. A full pipe is no failure.
  Result<> push();

  boost::asio::posix::stream_descriptor pipe_;
  std::deque<Queued> pending_;
  std::size_t offset_ = 0;   // bytes of the first line written already
  std::size_t backlog_ = 0;  // bytes queued and not yet written
  std::uint64_t taken_ = 0;
  bool backgroundWait_ = false;  // drainInBackground waits for room
};

}  // namespace nv
