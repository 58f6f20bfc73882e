// The life of one `vellix mcp` child: its start through the launcher, the
// pipes to its standard input and output, and its end. Carrying messages
// over those pipes is the bridge's job (mcp/bridge.h).
//
// Every child is collected once it has ended and its holder has let go of
// it, and unless it exited with status 0 one log line gives its end and the
// tail of its standard error; those lines are capped (base/capped_log.h),
// so that a child that keeps failing cannot flood the log. Once it has ended, the watcher lets go of that
// pipe even while a process the child started still holds the other end.
// What a failed call held (its document locks) is let go only once the
// child has been collected, since until then it may still be writing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "admission/run_gate.h"
#include "base/capped_log.h"
#include "base/error.h"
#include "mcp/child_input.h"
#include "mcp/lines.h"
#include "runner/launch.h"
#include "settings/settings.h"

namespace nv {

// Not thread-safe: every call on the executor the child was started on.
class MCPChild {
 public:
  // Starts `vellix mcp` by the launch setting of `settings`, its pipes and
  // its exit watcher on `executor`, an event loop run by one thread, which
  // must outlive the child's watcher. `ended` runs on `executor` once the
  // child itself has ended, before its log line; a process it left behind
  // may still hold its output open then. Its exit line goes to `exitLog`,
  // which the watcher shares. Fails with the pipe or launch failure;
  // nothing is left running then.
  static Result<std::unique_ptr<MCPChild>> start(const Settings& settings,
                                                 const boost::asio::any_io_executor& executor,
                                                 std::function<void()> ended,
                                                 std::shared_ptr<CappedLog> exitLog);

  MCPChild(const MCPChild&) = delete;
  MCPChild& operator=(const MCPChild&) = delete;
  // Does not end the child: kill() does, and the watcher collects it.
  ~MCPChild() = default;

  pid_t pid() const { return process_->pid(); }

  // Our end of the child's standard input; shared so that a pending write
  // outlives the child's holder.
  const std::shared_ptr<ChildInput>& input() const { return input_; }
  // Our end of the child's standard output.
  LineReader& output() { return output_; }

  // Keeps `held` until the child has been collected.
  void holdUntilCollected(Admission held);

  // The end of the child's input: it reads end of file once what was
  // written before has been read. A pending write fails.
  void closeInput() { input_->close(); }
  // Asks the child and its group to end (SIGTERM).
  void terminate() { process_->signal(SIGTERM); }
  bool hasEnded() const { return process_->hasEnded(); }

  // Closes the child's pipes, kills it and its process group; its exit
  // watcher sees its end and logs it. A pending read of its output fails.
  void kill();

 private:
  using HeldUntilCollected = std::shared_ptr<std::vector<Admission>>;
  MCPChild(std::shared_ptr<ChildProcess> process, HeldUntilCollected held,
           std::shared_ptr<ChildInput> input, LineReader output);

  std::shared_ptr<ChildProcess> process_;
  HeldUntilCollected heldUntilCollected_;  // shared with the exit watcher
  std::shared_ptr<ChildInput> input_;
  LineReader output_;
};

}  // namespace nv
