#include "mcp/bridge.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <utility>
#include <variant>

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
awaitable<void> watchExit(std::shared_ptr<ChildProcess> child, stream_descriptor pipe) {
  using namespace asio::experimental::awaitable_operators;
  ErrorOutput errors(std::move(pipe));
  const Result<ExitStatus> status = co_await (collect(*child, errors) && readErrorTail(errors));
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

class stdioMCPBridge::TurnGuard {
 public:
  explicit TurnGuard(Turn& turn) : turn_(&turn) {}
  TurnGuard(TurnGuard&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) {}
  TurnGuard& operator=(TurnGuard&&) = delete;
  ~TurnGuard() {
    if (turn_ != nullptr) turn_->try_receive([](error_code) {});
  }

 private:
  Turn* turn_;
};

stdioMCPBridge::stdioMCPBridge(const Settings& settings, asio::any_io_executor executor)
    : settings_(settings), executor_(std::move(executor)), turn_(executor_, 1) {}

awaitable<stdioMCPBridge::TurnGuard> stdioMCPBridge::takeTurn() {
  co_await turn_.async_send(error_code{}, asio::use_awaitable);
  co_return TurnGuard(turn_);
}

// Every message is carried on the bridge's own loop: the turn then passes
// from one message to the next within one thread, and the child's pipes wake
// no other thread while a message is with the child.
awaitable<Result<>> stdioMCPBridge::notify(const std::string& body) {
  co_return co_await asio::co_spawn(executor_, notifyOnLoop(body), asio::use_awaitable);
}

awaitable<Result<std::string>> stdioMCPBridge::call(const std::string& body) {
  co_return co_await asio::co_spawn(executor_, callOnLoop(body), asio::use_awaitable);
}

awaitable<Result<>> stdioMCPBridge::notifyOnLoop(const std::string& body) {
  TurnGuard turn = co_await takeTurn();
  if (auto started = ensureStarted(); !started) co_return started;
  auto sent =
      co_await exchange(appendLine(body), false, "vellix mcp did not take the message in time");
  if (!sent) co_return sent.error();
  co_return Result<>{};
}

awaitable<Result<std::string>> stdioMCPBridge::callOnLoop(const std::string& body) {
  TurnGuard turn = co_await takeTurn();
  if (auto started = ensureStarted(); !started) co_return started.error();
  co_return co_await exchange(appendLine(body), true, "vellix mcp did not answer in time");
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
  child_.emplace(Attached{
      *process, stream_descriptor(executor_, input->writeEnd.release()),
      LineReader(stream_descriptor(executor_, output->readEnd.release()), settings_.maxBodyBytes)});
  asio::co_spawn(executor_,
                 watchExit(*process, stream_descriptor(executor_, errors->readEnd.release())),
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

awaitable<Result<std::string>> stdioMCPBridge::writeThenRead(Attached& child,
                                                             const std::string& line,
                                                             bool wantsReply) {
  error_code ec;
  co_await asio::async_write(child.input, asio::buffer(line),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("write vellix mcp input: " + osReason(ec.value()));
  if (!wantsReply) co_return std::string();
  auto read = co_await child.output.readLine();
  if (!read) co_return read.error();
  if (!*read) co_return fail("vellix mcp stopped without response");
  co_return std::move(**read);
}

awaitable<Result<std::string>> stdioMCPBridge::exchange(const std::string& line, bool wantsReply,
                                                        const char* lateMessage) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(executor_, settings_.defaultTimeout);
  auto outcome = co_await (writeThenRead(*child_, line, wantsReply) ||
                           deadline.async_wait(asio::use_awaitable));
  // Whatever went wrong, the child may still owe a reply; it must never be
  // taken for the next message's.
  Result<std::string> result = outcome.index() == 0 ? std::get<0>(std::move(outcome))
                                                    : Result<std::string>(fail(lateMessage));
  if (!result) reset();
  co_return result;
}

}  // namespace nv
