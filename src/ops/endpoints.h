// The operators' routes: GET /ready, whether the service can serve now, and
// GET /metrics, its counters for Prometheus. Both need the bearer token
// when one is set, as every route but the open ones does.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.h"
#include "mcp/bridge.h"
#include "ops/checks.h"
#include "settings/settings.h"

namespace nv {

// What /ready looks at. `settings` and `bridge` must outlive it.
struct Readiness {
  const Settings& settings;
  stdioMCPBridge& bridge;
};

// The first fault, in this order: the home drive gone or replaced
// (checkHomeDrive); the tool missing or not executable; the MCP child's
// starts held back after quick failures, the child stopped (by a signal:
// its state in /proc is "T"), or declared hung by the bridge and not yet
// ended; the skill document unreadable. Nothing when there is none; no child attached is no fault,
// since the next message starts one. Runs nothing and starts nothing; asks
// the bridge on its loop.
boost::asio::awaitable<Result<>> firstFault(const Readiness& readiness);

// GET or HEAD: 200 {"ok":true}, or 503 with the failure form of the status
// reply naming firstFault. Any other method: 405 with "Allow: GET, HEAD".
boost::asio::awaitable<Reply> handleReady(Request& request, const Readiness& readiness);

// GET or HEAD: 200 with metrics::writeMetrics in the Prometheus text
// format. Any other method: 405 with "Allow: GET, HEAD".
boost::asio::awaitable<Reply> handleMetrics(Request& request, stdioMCPBridge& bridge);

}  // namespace nv
