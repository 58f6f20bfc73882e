#include "mcp/bridge.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <utility>
#include <variant>

#include "base/deadline.h"
#include "base/log.h"

namespace nv {

namespace asio = boost::asio;
using asio::awaitable;
using asio::posix::stream_descriptor;
using boost::system::error_code;

namespace {

// A child that writes without end on its standard error must not grow the
// service without limit; the end of the output says most about a failure.
constexpr std::size_t kErrorTailBytes = 64 * 1024;

// What a collected child left in its standard-error pipe is there already
// and is taken without waiting, up to this much: more than a pipe holds
// unless a process the child left behind keeps writing.
constexpr std::size_t kLeftoverBytes = 1024 * 1024;

// A child's standard error as its exit watcher reads it.
struct ErrorOutput {
  explicit ErrorOutput(stream_descriptor source) : pipe(std::move(source)) {}

  // Trimmed only now and then, so that each byte is moved a bounded number
  // of times; trim() makes the tail exact.
  void keep(const char* bytes, std::size_t n) {
    tail.append(bytes, n);
    if (tail.size() >= 2 * kErrorTailBytes) trim();
  }
  void trim() {
    const std::size_t excess = tail.size() > kErrorTailBytes ? tail.size() - kErrorTailBytes : 0;
    tail.erase(0, excess);
    dropped += excess;
  }

  stream_descriptor pipe;
  std::string tail;             // the last kErrorTailBytes bytes at most, once trimmed
  std::uint64_t dropped = 0;    // bytes written before them
  bool childCollected = false;  // set, and the pending read cancelled, by collect()
};

// Reads what is in the pipe now, without waiting, up to kLeftoverBytes.
void takeLeftover(ErrorOutput& errors) {
  std::array<char, 16 * 1024> chunk;
  error_code ec;
  errors.pipe.non_blocking(true, ec);
  for (std::size_t taken = 0; !ec && taken < kLeftoverBytes;) {
    const std::size_t n = errors.pipe.read_some(asio::buffer(chunk), ec);
    errors.keep(chunk.data(), n);
    taken += n;
  }
}

// Reads the child's standard error until it ends or, once the child has
// been collected, until the pipe holds nothing more: a process the child
// left behind may hold the pipe open for ever, and the watcher must not
// hold its end, nor the child's pidfd, for as long.
awaitable<void> readErrorTail(ErrorOutput& errors) {
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    error_code ec;
    const std::size_t n = co_await errors.pipe.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    errors.keep(chunk.data(), n);
    if (errors.childCollected) {
      takeLeftover(errors);
      co_return;
    }
    if (ec) co_return;
  }
}

awaitable<Result<ExitStatus>> collect(ChildProcess& child, ErrorOutput& errors) {
  Result<ExitStatus> status = co_await child.wait();
  errors.childCollected = true;
  error_code ignored;
  errors.pipe.cancel(ignored);
  co_return status;
}

// Collects one child and logs its end unless it exited by itself with
// status 0. Never touches the bridge.
awaitable<void> watchExit(std::shared_ptr<ChildProcess> child, stream_descriptor pipe,
                          std::shared_ptr<std::vector<Admission>> heldUntilCollected) {
  using namespace asio::experimental::awaitable_operators;
  ErrorOutput errors(std::move(pipe));
  const Result<ExitStatus> status = co_await (collect(*child, errors) && readErrorTail(errors));
  heldUntilCollected.reset();
  if (status && !status->signaled && status->code == 0) co_return;
  errors.trim();
  std::string line = "vellix mcp exited: ";
  line += status ? status->text() : status.error().message;
  line += " stderr=";
  if (errors.dropped > 0) line += "[" + std::to_string(errors.dropped) + " earlier bytes dropped]";
  line += errors.tail;
  logLine(line);
}

}  // namespace

stdioMCPBridge::stdioMCPBridge(const Settings& settings, asio::any_io_executor executor)
    : settings_(settings), executor_(std::move(executor)), deadline_(executor_) {}

namespace {

bool sameContext(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

}  // namespace

// A message from the bridge's own loop is queued at once; one from another
// loop hops there first.
template <class Token>
auto stdioMCPBridge::send(Outgoing outgoing, Token&& token) {
  return asio::async_initiate<Token, void(Result<std::string>)>(
      [this](auto handler, Outgoing out) {
        asio::any_io_executor caller = asio::get_associated_executor(handler, executor_);
        Message queued(std::move(out), caller, std::move(handler));
        if (sameContext(caller, executor_)) {
          enqueue(std::move(queued));
        } else {
          asio::post(executor_, [this, queued = std::move(queued)]() mutable {
            enqueue(std::move(queued));
          });
        }
      },
      token, std::move(outgoing));
}

awaitable<Result<>> stdioMCPBridge::notify(const std::string& body) {
  // Named, not a temporary of the co_await: g++ 12 mishandles such
  // temporaries that own memory.
  Outgoing outgoing{appendLine(body), false, {}, {}, {}};
  auto sent = co_await send(std::move(outgoing), asio::use_awaitable);
  if (!sent) co_return sent.error();
  co_return Result<>{};
}

awaitable<Result<std::string>> stdioMCPBridge::call(const std::string& body, MCPRequestKey key,
                                                    MCPProgressSink progress, Admission held) {
  Outgoing outgoing{appendLine(body), true, std::move(key), std::move(progress),
                    std::move(held)};
  co_return co_await send(std::move(outgoing), asio::use_awaitable);
}

void stdioMCPBridge::enqueue(Message message) {
  queue_.push_back(std::move(message));
  if (carrying_) return;
  carrying_ = true;
  asio::co_spawn(executor_, carry(), LogFault{"vellix mcp bridge"});
}

awaitable<void> stdioMCPBridge::carry() {
  while (!queue_.empty()) {
    Message message = std::move(queue_.front());
    queue_.pop_front();
    Result<std::string> outcome = fail("");
    if (auto started = ensureStarted(); !started) {
      outcome = started.error();
    } else {
      outcome = co_await exchange(message);
    }
    // The child is idle until the next line reaches it: write that line
    // before the caller of this reply runs.
    if (!queue_.empty() && child_) offer(queue_.front());
    complete(message, std::move(outcome));
  }
  carrying_ = false;
}

void stdioMCPBridge::complete(Message& message, Result<std::string> outcome) {
  if (sameContext(message.caller, executor_)) {
    std::move(message.done)(std::move(outcome));
    return;
  }
  asio::post(message.caller,
             [done = std::move(message.done), outcome = std::move(outcome)]() mutable {
               std::move(done)(std::move(outcome));
             });
}

Result<> stdioMCPBridge::ensureStarted() {
  if (child_) return {};
  auto input = makePipe();
  if (!input) return input.error();
  auto output = makePipe();
  if (!output) return output.error();
  auto errors = makePipe();
  if (!errors) return errors.error();

  const std::string args[] = {"mcp"};
  auto process = launchTool(
      executor_, settings_, args,
      ChildStreams{input->readEnd.get(), output->writeEnd.get(), errors->writeEnd.get()});
  if (!process) return process.error();

  // The child's ends close when this function returns, so that end of
  // output is seen once the child has gone.
  auto heldUntilCollected = std::make_shared<std::vector<Admission>>();
  child_.emplace(Attached{
      *process,
      heldUntilCollected,
      std::make_shared<ChildInput>(stream_descriptor(executor_, input->writeEnd.release())),
      LineReader(stream_descriptor(executor_, output->readEnd.release()), settings_.maxBodyBytes),
      {}});
  asio::co_spawn(executor_,
                 watchExit(*process, stream_descriptor(executor_, errors->readEnd.release()),
                           std::move(heldUntilCollected)),
                 LogFault{"vellix mcp exit watcher"});
  return {};
}

void stdioMCPBridge::reset() {
  if (!child_) return;
  child_->input->close();
  child_->process->kill();
  child_.reset();
}

void stdioMCPBridge::offer(Message& message) {
  if (message.offered) return;
  message.offered = true;
  sentAt_ = std::chrono::steady_clock::now();
  messageOut_ = true;
  timedOut_ = false;
  watch();
  // The pipe almost always has room for a whole message.
  message.end = child_->input->queue(message.out.line);
}

awaitable<Result<std::string>> stdioMCPBridge::writeThenRead(Attached& child, Message& message) {
  if (auto written = co_await child.input->drainTo(message.end); !written) {
    co_return written.error();
  }
  if (!message.out.wantsReply) co_return std::string();
  for (;;) {
    auto read = co_await child.output.readLine();
    if (!read) co_return read.error();
    if (!*read) co_return fail("vellix mcp stopped without response");
    ChildLine sorted = classifyChildLine(**read, message.out.key);
    if (sorted.kind == ChildLine::Kind::kReply) co_return std::move(**read);
    if (auto diverted = divert(child, message, std::move(**read), std::move(sorted)); !diverted) {
      co_return diverted.error();
    }
  }
}

Result<> stdioMCPBridge::divert(Attached& child, Message& message, std::string line,
                                ChildLine sorted) {
  using Kind = ChildLine::Kind;
  switch (sorted.kind) {
    case Kind::kProgress:
      if (message.out.progress) {
        message.out.progress(std::move(line));
        return {};
      }
      strays_.note("dropped progress " + loggedMethod(sorted.method) +
                   " of a caller that takes none");
      return {};
    case Kind::kRequest: {
      child.refusalEnds.push_back(child.input->queue(refuseChildRequest(sorted.id, sorted.method)));
      child.input->drainInBackground();
      while (!child.refusalEnds.empty() && child.refusalEnds.front() <= child.input->taken()) {
        child.refusalEnds.pop_front();
      }
      if (child.refusalEnds.size() > kRefusalBacklog ||
          child.input->backlog() > kRefusalBacklogBytes) {
        return fail("vellix mcp does not read its input");
      }
      strays_.note("refused the request " + loggedMethod(sorted.method) + " of vellix mcp");
      return {};
    }
    case Kind::kNotification:
      strays_.note("dropped the notification " + loggedMethod(sorted.method));
      return {};
    case Kind::kOtherReply:
      strays_.note("dropped a reply to no request in flight (" + std::to_string(line.size()) +
                   " bytes)");
      return {};
    default:
      strays_.note("dropped a line that is no JSON object (" + std::to_string(line.size()) +
                   " bytes)");
      return {};
  }
}

awaitable<Result<std::string>> stdioMCPBridge::exchange(Message& message) {
  offer(message);
  Result<std::string> result = co_await writeThenRead(*child_, message);
  messageOut_ = false;
  strays_.settle();
  if (timedOut_) {
    // Whatever the pipes said after they were closed, the message ran out
    // of time.
    result = fail(message.out.wantsReply ? "vellix mcp did not answer in time"
                                     : "vellix mcp did not take the message in time");
  }
  // Whatever went wrong, the child may still owe a reply; it must never be
  // taken for the next message's. It may also still be changing the
  // message's documents until it has been collected.
  if (!result) {
    child_->heldUntilCollected->push_back(std::move(message.out.held));
    reset();
  }
  co_return result;
}

void stdioMCPBridge::watch() {
  if (deadlineArmed_) return;
  deadlineArmed_ = true;
  deadline_.expires_at(deadlineAfter(sentAt_, settings_.defaultTimeout));
  deadline_.async_wait([this](error_code ec) {
    // Only the bridge's end cancels the timer; the bridge is gone then.
    if (ec) return;
    deadlineArmed_ = false;
    if (!messageOut_) return;
    if (std::chrono::steady_clock::now() < deadlineAfter(sentAt_, settings_.defaultTimeout)) {
      watch();  // a later message is out; its own deadline counts
      return;
    }
    // Closed rather than cancelled: a write or read that is about to start
    // must fail as well as one that waits.
    timedOut_ = true;
    child_->input->close();
    child_->output.close();
  });
}

}  // namespace nv
