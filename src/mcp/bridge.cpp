#include "mcp/bridge.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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
auto stdioMCPBridge::send(std::string line, bool wantsReply, Admission held, Token&& token) {
  return asio::async_initiate<Token, void(Result<std::string>)>(
      [this](auto handler, std::string text, bool reply, Admission admission) {
        asio::any_io_executor caller = asio::get_associated_executor(handler, executor_);
        Message message{std::move(text), reply,  caller, std::move(handler),
                        false,           0,      std::move(admission)};
        if (sameContext(caller, executor_)) {
          enqueue(std::move(message));
        } else {
          asio::post(executor_, [this, message = std::move(message)]() mutable {
            enqueue(std::move(message));
          });
        }
      },
      token, std::move(line), wantsReply, std::move(held));
}

awaitable<Result<>> stdioMCPBridge::notify(const std::string& body) {
  auto sent = co_await send(appendLine(body), false, Admission(), asio::use_awaitable);
  if (!sent) co_return sent.error();
  co_return Result<>{};
}

awaitable<Result<std::string>> stdioMCPBridge::call(const std::string& body, Admission held) {
  co_return co_await send(appendLine(body), true, std::move(held), asio::use_awaitable);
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
      *process, heldUntilCollected, stream_descriptor(executor_, input->writeEnd.release()),
      LineReader(stream_descriptor(executor_, output->readEnd.release()), settings_.maxBodyBytes)});
  // Lines are written without waiting when the pipe has room (offer).
  error_code ignored;
  child_->input.non_blocking(true, ignored);
  asio::co_spawn(executor_,
                 watchExit(*process, stream_descriptor(executor_, errors->readEnd.release()),
                           std::move(heldUntilCollected)),
                 LogFault{"vellix mcp exit watcher"});
  return {};
}

void stdioMCPBridge::reset() {
  if (!child_) return;
  error_code ignored;
  child_->input.close(ignored);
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
  // The pipe almost always has room for a whole message. A failure shows
  // again when the rest is written.
  error_code ec;
  message.written = child_->input.write_some(asio::buffer(message.line), ec);
}

awaitable<Result<std::string>> stdioMCPBridge::writeThenRead(Attached& child,
                                                             const Message& message) {
  if (message.written < message.line.size()) {
    error_code ec;
    co_await asio::async_write(
        child.input, asio::buffer(message.line.data() + message.written,
                                  message.line.size() - message.written),
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("write vellix mcp input: " + osReason(ec.value()));
  }
  if (!message.wantsReply) co_return std::string();
  auto read = co_await child.output.readLine();
  if (!read) co_return read.error();
  if (!*read) co_return fail("vellix mcp stopped without response");
  co_return std::move(**read);
}

awaitable<Result<std::string>> stdioMCPBridge::exchange(Message& message) {
  offer(message);
  Result<std::string> result = co_await writeThenRead(*child_, message);
  messageOut_ = false;
  if (timedOut_) {
    // Whatever the pipes said after they were closed, the message ran out
    // of time.
    result = fail(message.wantsReply ? "vellix mcp did not answer in time"
                                     : "vellix mcp did not take the message in time");
  }
  // Whatever went wrong, the child may still owe a reply; it must never be
  // taken for the next message's. It may also still be changing the
  // message's documents until it has been collected.
  if (!result) {
    child_->heldUntilCollected->push_back(std::move(message.held));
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
    error_code ignored;
    child_->input.close(ignored);
    child_->output.close();
  });
}

}  // namespace nv
