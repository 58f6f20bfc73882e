// nubora-vellix: puts the vellix document tool behind HTTP, confined to the
// user's home drive. Configured only through the environment.
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/memory_budget.h"
#include "confine/kernel_bound.h"
#include "http/bearer_token.h"
#include "http/server.h"
#include "ops/checks.h"
#include "ops/stop.h"
#include "service.h"
#include "settings/settings.h"
#include "versions/version_store.h"

namespace {

namespace asio = boost::asio;

constexpr std::string_view kUsage =
    "usage: nubora-vellix [--help | --version]\n"
    "\n"
    "Serves the vellix document tool over HTTP, confined to one home drive.\n"
    "Configured only through the environment; the main settings:\n"
    "  VELLIX_HOME_ROOT     the home drive (default /nbrapp/run/mnt/home)\n"
    "  VELLIX_BIN           the tool (default /nbrapp/pkg/content/bin/vellix)\n"
    "  VELLIX_NUBORA_SKILL  the skill document (default /nbrapp/pkg/content/skill/SKILL.md)\n"
    "  VELLIX_LISTEN_HOST   the address to listen on (default 0.0.0.0)\n"
    "  PORT                 the port (default 26316)\n"
    "  VELLIX_TOKEN_FILE    a file holding the bearer token clients must send\n"
    "  VELLIX_STOP_GRACE_SECONDS  how long a stop lets requests finish (default 10)\n"
    "The README lists every setting. Routes for operators: /health, /ready, /metrics.\n";

// What the command line asks for: nothing but serving, or one of the two
// options; anything else is refused with the usage and exit status 2.
void answerArguments(int argc, char** argv) {
  if (argc <= 1) return;
  const std::string_view first = argv[1];
  if (argc == 2 && first == "--help") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    std::exit(0);
  }
  if (argc == 2 && first == "--version") {
    std::puts("nubora-vellix " NV_SERVICE_VERSION);
    std::exit(0);
  }
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Large buffers (request bodies, MCP messages, tool output) come and go
  // with their requests: each is mapped on its own and unmapped when freed,
  // so that what a burst of them held goes back to the system. glibc would
  // raise this threshold after the first such free and keep the later ones
  // in its heaps, where they stay resident after the burst.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  answerArguments(argc, argv);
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

  nv::logStartupChecks(settings);

  // Opened before the confinement, which then grants its folder to the
  // service alone.
  auto versions = nv::openVersions(settings);
  if (!versions) nv::logFatal(versions.error().message);
  if (versions->store) {
    // A folder that a tool's rule reaches would let the runs change what
    // guards them.
    const std::string& folder = versions->store->folder();
    if (const std::string rule = nv::toolRuleReaching(settings, folder); !rule.empty()) {
      const std::string where = folder + " lies where the tools may go (the rule for " + rule + ")";
      if (!nv::env("VELLIX_VERSIONS_DIR", "").empty()) nv::logFatal("VELLIX_VERSIONS_DIR: " + where);
      versions->store.reset();
      versions->offLine = "versions off: " + where +
                          "; set VELLIX_VERSIONS_DIR to an absolute folder outside every folder "
                          "the tools may use";
    }
  }
  if (!versions->offLine.empty()) nv::logLine(versions->offLine);
  const std::string versionsFolder = versions->store ? versions->store->folder() : "";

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
  nv::PathCheck pathCheck = nv::confineService(settings, versionsFolder);
  const nv::Service service = nv::buildService(
      settings, std::move(pathCheck), loops.primary().get_executor(), versions->store.get());

  // Touched only on the primary loop, like the acceptor.
  bool stopping = false;
  asio::signal_set signals(loops.primary(), SIGTERM, SIGINT);
  asio::co_spawn(loops.primary(),
                 nv::stopOnSignal(signals, *acceptor, stopping, settings, *service.mcpBridge),
                 asio::detached);

  asio::co_spawn(loops.primary(),
                 nv::serve(*acceptor, service.handler, loops, settings.clientLimits),
                 [&stopping](std::exception_ptr e, nv::Error err) {
                   if (stopping) return;  // the acceptor was closed for the stop
                   if (e) nv::logFatal("serve: unexpected failure");
                   nv::logFatal(err.message);
                 });
  loops.run();
  return 1;
}
