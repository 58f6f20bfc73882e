#include "mcp/child.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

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

awaitable<Result<ExitStatus>> collect(ChildProcess& child, ErrorOutput& errors,
                                      const std::function<void()>& ended) {
  Result<ExitStatus> status = co_await child.wait();
  ended();
  errors.childCollected = true;
  error_code ignored;
  errors.pipe.cancel(ignored);
  co_return status;
}

// Collects one child and logs its end unless it exited by itself with
// status 0. Tells the bridge of the end only through `ended`.
awaitable<void> watchExit(std::shared_ptr<ChildProcess> child, std::function<void()> ended,
                          stream_descriptor pipe,
                          std::shared_ptr<std::vector<Admission>> heldUntilCollected,
                          std::shared_ptr<CappedLog> exitLog) {
  using namespace asio::experimental::awaitable_operators;
  ErrorOutput errors(std::move(pipe));
  const Result<ExitStatus> status = co_await (collect(*child, errors, ended) && readErrorTail(errors));
  heldUntilCollected.reset();
  if (status && !status->signaled && status->code == 0) co_return;
  errors.trim();
  std::string line = "exited: ";
  line += status ? status->text() : status.error().message;
  line += " stderr=";
  if (errors.dropped > 0) line += "[" + std::to_string(errors.dropped) + " earlier bytes dropped]";
  line += errors.tail;
  exitLog->note(line);
}

}  // namespace

Result<std::unique_ptr<MCPChild>> MCPChild::start(const Settings& settings,
                                                  const asio::any_io_executor& executor,
                                                  std::function<void()> ended,
                                                  std::shared_ptr<CappedLog> exitLog) {
  auto input = makePipe();
  if (!input) return input.error();
  auto output = makePipe();
  if (!output) return output.error();
  auto errors = makePipe();
  if (!errors) return errors.error();

  const std::string args[] = {"mcp"};
  auto process = launchTool(
      executor, settings, args,
      ChildStreams{input->readEnd.get(), output->writeEnd.get(), errors->writeEnd.get()});
  if (!process) return process.error();

  // The child's ends close when this function returns, so that end of
  // output is seen once the child has gone.
  auto held = std::make_shared<std::vector<Admission>>();
  asio::co_spawn(executor,
                 watchExit(*process, std::move(ended),
                           stream_descriptor(executor, errors->readEnd.release()), held,
                           std::move(exitLog)),
                 LogFault{"vellix mcp exit watcher"});
  return std::unique_ptr<MCPChild>(new MCPChild(
      *process, std::move(held),
      std::make_shared<ChildInput>(stream_descriptor(executor, input->writeEnd.release())),
      LineReader(stream_descriptor(executor, output->readEnd.release()), settings.maxBodyBytes)));
}

MCPChild::MCPChild(std::shared_ptr<ChildProcess> process, HeldUntilCollected held,
                   std::shared_ptr<ChildInput> input, LineReader output)
    : process_(std::move(process)),
      heldUntilCollected_(std::move(held)),
      input_(std::move(input)),
      output_(std::move(output)) {}

void MCPChild::holdUntilCollected(Admission held) {
  heldUntilCollected_->push_back(std::move(held));
}

void MCPChild::kill() {
  input_->close();
  // A process the child left behind may hold the output open.
  output_.close();
  process_->kill();
}

}  // namespace nv
