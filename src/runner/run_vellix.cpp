#include "runner/run_vellix.h"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <memory>
#include <optional>
#include <variant>

#include "base/log.h"
#include "json/json_out.h"
#include "runner/launch.h"
#include "metrics/metrics.h"

namespace nv {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// One output stream of a run, kept in the form asked for as it arrives.
class Capture {
 public:
  explicit Capture(OutputForm form) {
    if (form == OutputForm::jsonString) kept_.emplace<JsonStringWriter>();
  }

  void write(std::string_view bytes) {
    if (auto* raw = std::get_if<ChunkedBytes>(&kept_)) {
      raw->append(bytes);
    } else {
      std::get<JsonStringWriter>(kept_).write(bytes);
    }
  }

  // What was written, in its form; the capture is spent.
  ChunkedBytes take() && {
    if (auto* raw = std::get_if<ChunkedBytes>(&kept_)) return std::move(*raw);
    return std::get<JsonStringWriter>(std::move(kept_)).finish();
  }

 private:
  std::variant<ChunkedBytes, JsonStringWriter> kept_;
};

// Everything one run owns. The request and the task that collects the tool
// share it, so it lives until the later of the two lets go: after a time-out
// that is the collecting task.
struct Run {
  Run(const asio::any_io_executor& executor, Admission admitted,
      std::shared_ptr<ChildProcess> process, UniqueFd stdoutEnd, UniqueFd stderrEnd,
      OutputForm form)
      : admission(std::move(admitted)),
        child(std::move(process)),
        stdoutPipe(executor, stdoutEnd.release()),
        stderrPipe(executor, stderrEnd.release()),
        stdoutText(form),
        stderrText(form),
        done(executor, 1) {}

  // After a time-out: kills the tool and its group; once the tool has ended,
  // nothing more is read, so a process that left the group and holds the
  // outputs open cannot hold the run. `self` is this run.
  void abandon(const std::shared_ptr<Run>& self);

  void closePipes() {
    boost::system::error_code ignored;
    stdoutPipe.close(ignored);
    stderrPipe.close(ignored);
  }

  // First, so that it is let go last: after the child has been collected.
  Admission admission;
  metrics::ToolRunInFlight inFlight;
  std::shared_ptr<ChildProcess> child;
  asio::posix::stream_descriptor stdoutPipe;
  asio::posix::stream_descriptor stderrPipe;
  Capture stdoutText;
  Capture stderrText;
  bool collecting = false;  // a task waits for the tool's end, or has seen it
  bool ended = false;
  bool abandoned = false;
  std::optional<Result<ExitStatus>> outcome;
  // One slot, always free when the outcome is put in, so that filling it
  // never waits for a reader who may have gone.
  asio::experimental::channel<void(boost::system::error_code)> done;
};

// A pipe holds 64 KiB unless asked for more, so a tool writing megabytes
// would wait for the service, and wake it, every 64 KiB. Once a read finds
// that much, the pipe is asked to hold up to this (the system's
// /proc/sys/fs/pipe-max-size may cap it; a refusal leaves the pipe as it
// is). Outputs that never fill the pipe never cost the larger buffer.
constexpr std::size_t kDefaultPipeBytes = 64 * 1024;
constexpr int kLargePipeBytes = 1024 * 1024;

awaitable<Result<>> readToEnd(asio::posix::stream_descriptor& pipe, Capture& text,
                              const char* streamName) {
  // Each read is kept at once, so its buffer is reused while it is still in
  // the cache. Most outputs are short and fit the task's own small buffer; a
  // larger chunk is taken only once a read fills that, so a short run costs
  // no large allocation (one that the heap would give back to the system and
  // take again at every run).
  constexpr std::size_t kChunk = 256 * 1024;
  std::array<char, 16 * 1024> firstBuffer;
  std::unique_ptr<char[]> chunk;
  asio::mutable_buffer into = asio::buffer(firstBuffer);
  bool enlarged = false;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(into, asio::redirect_error(use_awaitable, ec));
    text.write(std::string_view(static_cast<const char*>(into.data()), n));
    if (n == into.size() && !chunk) {
      chunk = std::make_unique_for_overwrite<char[]>(kChunk);
      into = asio::buffer(chunk.get(), kChunk);
    }
    if (n >= kDefaultPipeBytes && !enlarged) {
      enlarged = true;
      ::fcntl(pipe.native_handle(), F_SETPIPE_SZ, kLargePipeBytes);
    }
    if (ec == asio::error::eof) co_return Result<>();
    if (ec) co_return systemError("read", streamName, ec.value());
  }
}

// The tool's end; the one wait for it of the run.
awaitable<Result<ExitStatus>> collect(std::shared_ptr<Run> run) {
  run->collecting = true;
  Result<ExitStatus> status = co_await run->child->wait();
  run->ended = true;
  if (run->abandoned) run->closePipes();
  co_return status;
}

awaitable<void> collectAbandoned(std::shared_ptr<Run> run) { co_await collect(std::move(run)); }

void Run::abandon(const std::shared_ptr<Run>& self) {
  abandoned = true;
  child->kill();
  if (ended) {
    closePipes();
  } else if (!collecting) {
    // The outputs are still being read, and a process outside the group may
    // keep them open after the tool has gone: its end closes them. Marked
    // now, as the task starts later and the reading task must not wait too.
    collecting = true;
    asio::co_spawn(stdoutPipe.get_executor(), collectAbandoned(self),
                   LogFault{"vellix run collector"});
  }
}

// The run's waiting task: both outputs' ends, then the tool's. A tool that
// closes its outputs is most often gone by the time their ends are read, so
// the wait for it seldom has to block; until their ends, the tool's end
// would tell nothing the run could act on.
awaitable<void> awaitOutcome(std::shared_ptr<Run> run) {
  using namespace asio::experimental::awaitable_operators;
  auto [stdoutRead, stderrRead] =
      co_await (readToEnd(run->stdoutPipe, run->stdoutText, "stdout") &&
                readToEnd(run->stderrPipe, run->stderrText, "stderr"));
  // After a time-out the run's outcome is of no use, and another task waits.
  if (run->collecting) co_return;
  Result<ExitStatus> status = co_await collect(run);
  if (!stdoutRead) {
    run->outcome = stdoutRead.error();
  } else if (!stderrRead) {
    run->outcome = stderrRead.error();
  } else {
    run->outcome = std::move(status);
  }
  run->done.try_send(boost::system::error_code());
}

ChunkedBytes asJsonString(ChunkedBytes output, OutputForm form) {
  if (form == OutputForm::jsonString) return output;
  JsonStringWriter literal;
  for (const ChunkedBytes::Block& block : output.blocks()) literal.write(block.view());
  return std::move(literal).finish();
}

}  // namespace

ChunkedBytes encodeCliResult(cliResult result, OutputForm form) {
  std::string head = "{\"ok\":";
  head += result.OK ? "true" : "false";
  head += ",\"exitCode\":" + std::to_string(result.ExitCode) + ",\"stdout\":";
  ChunkedBytes json(std::move(head));
  json.appendBlocksOf(asJsonString(std::move(result.Stdout), form));
  json.append(",\"stderr\":");
  json.appendBlocksOf(asJsonString(std::move(result.Stderr), form));
  json.push_back('}');
  return json;
}

awaitable<Result<cliResult>> runVellix(const Settings& settings, std::vector<std::string> args,
                                       SteadyTime deadline, OutputForm form,
                                       Admission admission) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;

  auto stdoutPipe = makePipe();
  if (!stdoutPipe) co_return asKind(ErrorKind::toolFailure, stdoutPipe.error());
  auto stderrPipe = makePipe();
  if (!stderrPipe) co_return asKind(ErrorKind::toolFailure, stderrPipe.error());
  auto child = launchTool(executor, settings, args,
                          ChildStreams{-1, stdoutPipe->writeEnd.get(), stderrPipe->writeEnd.get()});
  // Only the tool may hold the writing ends, or the outputs would never end.
  stdoutPipe->writeEnd.reset();
  stderrPipe->writeEnd.reset();
  if (!child) co_return asKind(ErrorKind::toolFailure, child.error());

  auto run = std::make_shared<Run>(executor, std::move(admission), std::move(*child),
                                   std::move(stdoutPipe->readEnd), std::move(stderrPipe->readEnd),
                                   form);
  asio::co_spawn(executor, awaitOutcome(run), LogFault{"vellix run watcher"});

  bool finished = false;
  if (std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer timer(executor, deadline);
    // As tuples, so that the wait that loses the race ends without an
    // exception: one thrown and rethrown per run costs more than the rest of
    // its bookkeeping.
    auto first = co_await (run->done.async_receive(asio::as_tuple(use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(use_awaitable)));
    finished = first.index() == 0 && !std::get<0>(std::get<0>(first));
  }
  if (!finished) {
    run->abandon(run);
    co_return fail(ErrorKind::toolFailure, "vellix command timed out");
  }

  if (!*run->outcome) co_return asKind(ErrorKind::toolFailure, run->outcome->error());
  cliResult result;
  result.ExitCode = (*run->outcome)->exitCode();
  result.OK = result.ExitCode == 0;
  result.Stdout = std::move(run->stdoutText).take();
  result.Stderr = std::move(run->stderrText).take();
  co_return result;
}

}  // namespace nv
