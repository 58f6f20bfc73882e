// nubora-vellix: puts the vellix document tool behind HTTP, confined to the
// user's home drive. Configured only through the environment.
#include <csignal>
#include <thread>
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "http/server.h"
#include "service.h"
#include "settings/settings.h"

int main() {
  nv::Settings settings = nv::readSettings();

  auto root = nv::absoluteHomeRoot(settings.homeRoot);
  if (!root) nv::logFatal(root.error().message);
  settings.homeRoot = std::move(*root);
  if (auto checked = nv::checkHomeRoot(settings.homeRoot); !checked) {
    nv::logFatal(checked.error().message);
  }

  // A write to a peer or child that has gone must fail with EPIPE, not end
  // the service. Children get default dispositions back when they start.
  std::signal(SIGPIPE, SIG_IGN);

  // A small fixed set of threads serves every connection and child process.
  nv::EventLoops loops(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  const nv::Handler service = nv::buildService(settings, loops.primary().get_executor());
  const std::string address = "0.0.0.0:" + settings.listenPort;
  nv::logLine("nubora-vellix listening on " + address + ", home=" + settings.homeRoot);

  auto acceptor = nv::listenTcp(loops.primary(), "0.0.0.0", settings.listenPort);
  if (!acceptor) nv::logFatal(acceptor.error().message);

  boost::asio::co_spawn(loops.primary(), nv::serve(*acceptor, service, loops),
                        [](std::exception_ptr e, nv::Error err) {
                          if (e) nv::logFatal("serve: unexpected failure");
                          nv::logFatal(err.message);
                        });
  loops.run();
  return 1;
}
