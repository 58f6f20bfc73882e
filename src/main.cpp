// nubora-vellix: puts the vellix document tool behind HTTP, confined to the
// user's home drive. Configured only through the environment.
#include <string.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "base/memory_budget.h"
#include "confine/kernel_bound.h"
#include "http/bearer_token.h"
#include "http/server.h"
#include "runner/launch.h"
#include "service.h"
#include "settings/settings.h"

namespace {

namespace asio = boost::asio;

// How long a stop waits for the killed tool processes to end before it
// exits all the same: SIGKILL takes effect at once unless a process is
// stuck in the kernel, and the whole stop must stay within a second.
constexpr std::chrono::milliseconds kToolEndGrace(500);

// The orderly stop on SIGTERM or SIGINT, on the primary loop: no new
// connections, every tool process killed with its group, one log line once
// they have ended, exit status 0. Running requests are cut, not waited for.
// From the first signal on, both signals have their default action again,
// so a second one ends the process at once.
asio::awaitable<void> stopOnSignal(asio::signal_set& signals, asio::ip::tcp::acceptor& acceptor,
                                   bool& stopping) {
  const int signalNumber = co_await signals.async_wait(asio::use_awaitable);
  signals.clear();
  stopping = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);

  const std::size_t ended = nv::killAllTools();
  const auto deadline = std::chrono::steady_clock::now() + kToolEndGrace;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!nv::allToolsEnded() && std::chrono::steady_clock::now() < deadline) {
    pause.expires_after(std::chrono::milliseconds(2));
    co_await pause.async_wait(asio::use_awaitable);
  }
  nv::flushQueuedLogLines();
  const char* name = ::sigabbrev_np(signalNumber);
  nv::logLine("nubora-vellix stopping on SIG" + std::string(name ? name : "?") + ": " +
              std::to_string(ended) + (ended == 1 ? " tool process" : " tool processes") +
              " ended");
  // Other loops may be in the middle of requests; nothing of theirs must run
  // on after this, not even the destructors of shared state.
  std::_Exit(0);
}

}  // namespace

int main() {
  nv::Settings settings = nv::readSettings();
  nv::clientMemory().setLimit(settings.memoryBudget);

  auto root = nv::absoluteHomeRoot(settings.homeRoot);
  if (!root) nv::logFatal(root.error().message);
  settings.homeRoot = std::move(*root);
  if (auto checked = nv::checkHomeRoot(settings.homeRoot); !checked) {
    nv::logFatal(checked.error().message);
  }
  const auto address = nv::listenAddress(settings.listenHost, settings.listenPort);
  if (!address) nv::logFatal(address.error().message);
  if (!settings.tokenFile.empty()) {
    auto token = nv::readBearerToken(settings.tokenFile);
    if (!token) nv::logFatal(token.error().message);
    settings.bearerToken = std::move(*token);
  }

  // A write to a peer or child that has gone must fail with EPIPE, not end
  // the service. Children get default dispositions back when they start.
  std::signal(SIGPIPE, SIG_IGN);

  // A small fixed set of threads serves every connection and child process,
  // fewer than the CPUs the service may use (EventLoops::countFor), so that
  // they do not take turns on one; they start only in run(), after the
  // confinement below.
  nv::EventLoops loops(nv::EventLoops::countFor(nv::usableCpus()));
  nv::logLine("nubora-vellix listening on " + *address + ", home=" + settings.homeRoot);
  if (settings.bearerToken.empty() && !nv::isLoopbackAddress(settings.listenHost)) {
    // True on the platform as well, where its forwarding guards the port.
    nv::logLine("anyone who can reach " + *address +
                " can use the home drive: no bearer token is set (VELLIX_TOKEN_FILE) and the "
                "address is not loopback (VELLIX_LISTEN_HOST)");
  }

  auto acceptor = nv::listenTcp(loops.primary(), settings.listenHost, settings.listenPort);
  if (!acceptor) nv::logFatal(acceptor.error().message);
  // Landlock binds the calling thread and what it starts later, so this
  // comes before any other thread; the socket is already bound.
  nv::PathCheck pathCheck = nv::confineService(settings);
  const nv::Handler service =
      nv::buildService(settings, std::move(pathCheck), loops.primary().get_executor());

  // Touched only on the primary loop, like the acceptor.
  bool stopping = false;
  asio::signal_set signals(loops.primary(), SIGTERM, SIGINT);
  asio::co_spawn(loops.primary(), stopOnSignal(signals, *acceptor, stopping), asio::detached);

  asio::co_spawn(loops.primary(), nv::serve(*acceptor, service, loops),
                 [&stopping](std::exception_ptr e, nv::Error err) {
                   if (stopping) return;  // the acceptor was closed for the stop
                   if (e) nv::logFatal("serve: unexpected failure");
                   nv::logFatal(err.message);
                 });
  loops.run();
  return 1;
}
