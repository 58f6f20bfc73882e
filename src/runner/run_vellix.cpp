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
#include <new>
#include <optional>
#include <variant>

#include "base/log.h"
#include "base/memory_budget.h"
#include "json/json_out.h"
#include "runner/launch.h"
#include "metrics/metrics.h"

namespace nv {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// One output stream of a run, kept in the form asked for as it arrives and
// charged to the service's memory budget as it grows.
class Capture {
 public:
  explicit Capture(OutputForm form) : form_(form), charge_(clientMemory()) { clear(); }

  // Keeps `bytes`. False when the budget has no room for what the capture
  // now takes; the bytes are kept all the same, and the caller drops them.
  // Throws std::bad_alloc when there is no memory for them.
  bool write(std::string_view bytes) {
    if (auto* raw = std::get_if<ChunkedBytes>(&kept_)) {
      raw->append(bytes);
    } else {
      std::get<JsonStringWriter>(kept_).write(bytes);
    }
    const std::uint64_t footprint = std::visit([](const auto& kept) { return kept.footprint(); }, kept_);
    return footprint <= charge_.bytes() || charge_.grow(footprint - charge_.bytes());
  }

  // Lets go of everything kept, and of its charge.
  void drop() {
    clear();
    charge_.reset();
  }

  // What was written, in its form, carrying its charge; the capture is spent.
  ChunkedBytes take() && {
    ChunkedBytes bytes = std::holds_alternative<ChunkedBytes>(kept_)
                             ? std::move(std::get<ChunkedBytes>(kept_))
                             : std::get<JsonStringWriter>(std::move(kept_)).finish();
    bytes.keepCharge(std::move(charge_));
    return bytes;
  }

 private:
  void clear() {
    if (form_ == OutputForm::jsonString) {
      kept_.emplace<JsonStringWriter>();
    } else {
      kept_.emplace<ChunkedBytes>();
    }
  }

  OutputForm form_;
  std::variant<ChunkedBytes, JsonStringWriter> kept_;
  MemoryCharge charge_;
};

// Why a run was ended before its tool had: its own output passed the
// largest allowed, the budget had no room for it, or an allocation failed.
enum class RunCut { none, ownOutput, budget, memory };

// Everything one run owns. The request and the task that collects the tool
// share it, so it lives until the later of the two lets go: after a time-out
// that is the collecting task.
struct Run {
  Run(const asio::any_io_executor& executor, Admission admitted,
      std::shared_ptr<ChildProcess> process, UniqueFd stdoutEnd, UniqueFd stderrEnd,
      OutputForm form, std::uint64_t outputLimit)
      : maxOutputBytes(outputLimit),
        admission(std::move(admitted)),
        child(std::move(process)),
        stdoutPipe(executor, stdoutEnd.release()),
        stderrPipe(executor, stderrEnd.release()),
        stdoutText(form),
        stderrText(form),
        done(executor, 1) {}

  // After a time-out or a cut: kills the tool and its group and drops its
  // output; once the tool has ended, nothing more is read, so a process that
  // left the group and holds the outputs open cannot hold the run. `self`
  // is this run.
  void abandon(const std::shared_ptr<Run>& self);

  // Keeps what a read of one output brought, unless the run is over; ends
  // the run (cutShort) when that passes the largest output or the budget,
  // or when there is no memory for it.
  void keep(const std::shared_ptr<Run>& self, Capture& text, std::string_view bytes);

  // Ends the run at once for `why`, before its tool has ended: abandons it
  // and hands the waiting request its outcome.
  void cutShort(const std::shared_ptr<Run>& self, RunCut why);

  void closePipes() {
    boost::system::error_code ignored;
    stdoutPipe.close(ignored);
    stderrPipe.close(ignored);
  }

  std::uint64_t maxOutputBytes;
  std::uint64_t outputBytes = 0;  // what the tool has written to both outputs
  RunCut cut = RunCut::none;
  // First of the resources, so that it is let go last: after the child has
  // been collected.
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

awaitable<Result<>> readToEnd(std::shared_ptr<Run> run, asio::posix::stream_descriptor& pipe,
                              Capture& text, const char* streamName) {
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
    run->keep(run, text, std::string_view(static_cast<const char*>(into.data()), n));
    if (n == into.size() && !chunk && !run->abandoned) {
      chunk.reset(new (std::nothrow) char[kChunk]);
      if (chunk) into = asio::buffer(chunk.get(), kChunk);
    }
    if (n >= kDefaultPipeBytes && !enlarged) {
      enlarged = true;
      ::fcntl(pipe.native_handle(), F_SETPIPE_SZ, kLargePipeBytes);
    }
    if (ec == asio::error::eof) co_return Result<>();
    if (ec) co_return systemError(ErrorKind::toolFailure, "read", streamName, ec.value());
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
  stdoutText.drop();
  stderrText.drop();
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

void Run::keep(const std::shared_ptr<Run>& self, Capture& text, std::string_view bytes) {
  if (abandoned) return;
  outputBytes += bytes.size();
  if (outputBytes > maxOutputBytes) return cutShort(self, RunCut::ownOutput);
  try {
    if (!text.write(bytes)) cutShort(self, RunCut::budget);
  } catch (const std::bad_alloc&) {
    cutShort(self, RunCut::memory);
  }
}

void Run::cutShort(const std::shared_ptr<Run>& self, RunCut why) {
  cut = why;
  abandon(self);
  done.try_send(boost::system::error_code());
}

// The run's waiting task: both outputs' ends, then the tool's. A tool that
// closes its outputs is most often gone by the time their ends are read, so
// the wait for it seldom has to block; until their ends, the tool's end
// would tell nothing the run could act on.
awaitable<void> readAndCollect(std::shared_ptr<Run> run) {
  using namespace asio::experimental::awaitable_operators;
  auto [stdoutRead, stderrRead] =
      co_await (readToEnd(run, run->stdoutPipe, run->stdoutText, "stdout") &&
                readToEnd(run, run->stderrPipe, run->stderrText, "stderr"));
  // After a time-out or a cut the run's outcome is of no use, and another
  // task waits.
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

// readAndCollect, which ends the run as out of memory should an allocation
// on its way fail, rather than leave the request waiting for its deadline.
awaitable<void> awaitOutcome(std::shared_ptr<Run> run) {
  try {
    co_await readAndCollect(run);
  } catch (const std::bad_alloc&) {
    if (!run->abandoned) run->cutShort(run, RunCut::memory);
  }
}

ChunkedBytes asJsonString(ChunkedBytes output, OutputForm form) {
  if (form == OutputForm::jsonString) return output;
  JsonStringWriter literal;
  for (const ChunkedBytes::Block& block : output.blocks()) literal.write(block.view());
  ChunkedBytes encoded = std::move(literal).finish();
  encoded.keepCharge(output.takeCharge());
  return encoded;
}

// `text` in `form`.
ChunkedBytes inForm(std::string_view text, OutputForm form) {
  Capture capture(form);
  capture.write(text);
  return std::move(capture).take();
}

// The outcome of a run cut short for `why`: a failure of the service when
// it ran out of memory, else the tool's killed run with only the reason in
// its standard error.
Result<cliResult> cutResult(RunCut why, OutputForm form) {
  if (why == RunCut::memory) return fail(ErrorKind::internal, std::string(kOutOfMemory));
  cliResult result;
  result.ExitCode = -1;
  result.Stdout = inForm("", form);
  result.Stderr = inForm(kOutputTooLarge, form);
  result.budgetSpent = why == RunCut::budget;
  return result;
}

// The wait for the run's outcome or its deadline; true when the outcome
// came first.
awaitable<bool> finishesInTime(Run& run, SteadyTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (std::chrono::steady_clock::now() >= deadline) co_return false;
  asio::steady_timer timer(run.stdoutPipe.get_executor(), deadline);
  // As tuples, so that the wait that loses the race ends without an
  // exception: one thrown and rethrown per run costs more than the rest of
  // its bookkeeping.
  auto first = co_await (run.done.async_receive(asio::as_tuple(use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(use_awaitable)));
  co_return first.index() == 0 && !std::get<0>(std::get<0>(first));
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
  const auto executor = co_await asio::this_coro::executor;
  // A run that cannot keep even one pipe's worth of output would be cut at
  // its first read: the budget counts as spent for it.
  if (!clientMemory().hasRoomFor(kLargePipeBytes)) {
    co_return fail(ErrorKind::busy, "tool runs are busy");
  }

  auto stdoutPipe = makePipe();
  if (!stdoutPipe) co_return stdoutPipe.error();
  auto stderrPipe = makePipe();
  if (!stderrPipe) co_return stderrPipe.error();
  auto child = launchTool(executor, settings, args,
                          ChildStreams{-1, stdoutPipe->writeEnd.get(), stderrPipe->writeEnd.get()});
  // Only the tool may hold the writing ends, or the outputs would never end.
  stdoutPipe->writeEnd.reset();
  stderrPipe->writeEnd.reset();
  if (!child) co_return child.error();

  std::shared_ptr<Run> run;
  bool finished = false;
  try {
    run = std::make_shared<Run>(executor, std::move(admission), *child,
                                std::move(stdoutPipe->readEnd), std::move(stderrPipe->readEnd),
                                form, settings.maxOutputBytes);
    asio::co_spawn(executor, awaitOutcome(run), LogFault{"vellix run watcher"});
    finished = co_await finishesInTime(*run, deadline);
  } catch (const std::bad_alloc&) {
    if (!run) {
      (*child)->kill();
      co_return fail(ErrorKind::internal, std::string(kOutOfMemory));
    }
    run->cut = RunCut::memory;
    finished = true;
  }
  if (run->cut != RunCut::none) {
    if (!run->abandoned) run->abandon(run);
    co_return cutResult(run->cut, form);
  }
  if (!finished) {
    run->abandon(run);
    co_return fail(ErrorKind::toolFailure, "vellix command timed out");
  }

  if (!*run->outcome) co_return run->outcome->error();
  cliResult result;
  result.ExitCode = (*run->outcome)->exitCode();
  result.OK = result.ExitCode == 0;
  result.Stdout = std::move(run->stdoutText).take();
  result.Stderr = std::move(run->stderrText).take();
  co_return result;
}

}  // namespace nv
