#include "ops/stop.h"

#include <string.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <string>

#include "audit/audit.h"
#include "base/log.h"
#include "http/drain.h"
#include "http/duration.h"
#include "runner/launch.h"

namespace nv {

namespace asio = boost::asio;

namespace {

// How long the stop waits for the killed tool processes to end before it
// exits all the same: SIGKILL takes effect at once unless a process is
// stuck in the kernel.
constexpr std::chrono::milliseconds kToolEndGrace(500);

std::string counted(std::int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Waits, polling, until `done()` or `limit` has passed.
template <class Done>
asio::awaitable<void> waitUntil(Done done, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> stopOnSignal(asio::signal_set& signals, asio::ip::tcp::acceptor& acceptor,
                                   bool& stopping, const Settings& settings,
                                   stdioMCPBridge& bridge) {
  const int signalNumber = co_await signals.async_wait(asio::use_awaitable);
  signals.clear();
  stopping = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  refuseNewRequests();
  const char* name = ::sigabbrev_np(signalNumber);
  const std::string stopLine = "nubora-vellix stopping on SIG" + std::string(name ? name : "?");

  const std::int64_t running = requestsInFlight();
  logLine(stopLine + ": " + counted(running, "request", "requests") + " running, " +
          formatDuration(settings.stopGrace) + " for them to finish");
  co_await waitUntil([] { return requestsInFlight() == 0; }, settings.stopGrace);
  const std::int64_t drained = std::max<std::int64_t>(running - requestsInFlight(), 0);

  const std::size_t cut = logRunsInFlight(stopLine + ": cut ");
  co_await bridge.stopChild(kChildStopPatience);
  const std::size_t ended = killAllTools();
  co_await waitUntil([] { return allToolsEnded(); }, kToolEndGrace);
  flushQueuedLogLines();
  logLine(stopLine + ": " + counted(drained, "request", "requests") + " drained, " +
          counted(static_cast<std::int64_t>(cut), "run", "runs") + " cut, " +
          counted(static_cast<std::int64_t>(ended), "tool process", "tool processes") +
          " ended");
  // Other loops may be in the middle of requests; nothing of theirs must run
  // on after this, not even the destructors of shared state.
  std::_Exit(0);
}

}  // namespace nv
