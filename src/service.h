// The service as one handler: the route table behind the origin check and the
// answer to preflights, wrapped in the request log.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "http/request.h"
#include "sandbox/path_check.h"
#include "mcp/bridge.h"
#include "settings/settings.h"
#include "versions/version_store.h"

namespace nv {

// The routes on one router (the eleven of the API, /ready and /metrics) behind, in this order, the check of browser
// origins and host names (http/origin_check.h), the answer to preflights of
// the origins that pass it (http/cors.h) and, when settings.bearerToken is
// set, the bearer token check (http/bearer_token.h); wrapped once by the
// request log. Every reply to a request whose Origin passes names that
// origin (allowOrigin), refusals included; a reply to a request without
// Origin is left as its handler made it. Client paths are judged by where
// they lead with `pathCheck` (unbounded when confinement is off; see
// confine/kernel_bound.h). `settings` must outlive the handler. Long-lived
// work of the service (the MCP child) runs on `executor`, whose execution
// context must outlive the handler. `versions`, when given, keeps the
// documents runs change and serves /api/versions and /api/restore; it must
// outlive the handler.
struct Service {
  Handler handler;
  // The one MCP bridge that the handler shares, for the orderly stop.
  std::shared_ptr<stdioMCPBridge> mcpBridge;
};
Service buildService(const Settings& settings, PathCheck pathCheck,
                     const boost::asio::any_io_executor& executor,
                     VersionStore* versions = nullptr);

}  // namespace nv
