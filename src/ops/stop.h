// The orderly stop on SIGTERM or SIGINT.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>

#include "mcp/bridge.h"
#include "settings/settings.h"

namespace nv {

// How long the MCP child has at each step of its end: after the end of its
// input, and after SIGTERM.
inline constexpr std::chrono::milliseconds kChildStopPatience{1000};

// Waits for the first of `signals`, then, on the primary loop (the
// acceptor's and the bridge's): both signals get their default action back,
// so a second one ends the process at once; `stopping` is set and the
// acceptor closed; every new request on an open connection gets 503
// (http/drain.h); running requests have settings.stopGrace to finish; then
// each run still in flight is logged as cut, the MCP child is stopped
// (stdioMCPBridge::stopChild), every tool process is killed with its group,
// and after one last line the process exits with status 0 without running
// anything else.
boost::asio::awaitable<void> stopOnSignal(boost::asio::signal_set& signals,
                                          boost::asio::ip::tcp::acceptor& acceptor,
                                          bool& stopping, const Settings& settings,
                                          stdioMCPBridge& bridge);

}  // namespace nv
