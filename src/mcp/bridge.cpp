#include "mcp/bridge.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

struct ErrorTail {
  std::string text;           // the last kErrorTailBytes bytes at most
  std::uint64_t dropped = 0;  // bytes written before them
};

// Reads the child's standard error to its end, keeping only its tail.
awaitable<ErrorTail> readErrorTail(stream_descriptor errors) {
  ErrorTail tail;
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    error_code ec;
    const std::size_t n = co_await errors.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    tail.text.append(chunk.data(), n);
    // Trimmed only now and then, so that each byte is moved a bounded number of times.
    if (ec || tail.text.size() >= 2 * kErrorTailBytes) {
      const std::size_t excess =
          tail.text.size() > kErrorTailBytes ? tail.text.size() - kErrorTailBytes : 0;
      tail.text.erase(0, excess);
      tail.dropped += excess;
    }
    if (ec) co_return tail;
  }
}

// Collects one child and logs its end unless it exited by itself with
// status 0. Never touches the bridge.
awaitable<void> watchExit(std::shared_ptr<ChildProcess> child, stream_descriptor errors) {
  using namespace asio::experimental::awaitable_operators;
  auto [status, tail] = co_await (child->wait() && readErrorTail(std::move(errors)));
  if (status && !status->signaled && status->code == 0) co_return;
  std::string line = "vellix mcp exited: ";
  line += status ? status->text() : status.error().message;
  line += " stderr=";
  if (tail.dropped > 0) line += "[" + std::to_string(tail.dropped) + " earlier bytes dropped]";
  line += tail.text;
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
                 asio::detached);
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
