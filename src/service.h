// The service as one handler: the route table behind the origin check, wrapped
// in the request log.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "http/request.h"
#include "settings/settings.h"

namespace nv {

// The nine routes on one router behind the check of browser origins and host
// names (http/origin_check.h), wrapped once by the request log. `settings`
// must outlive the handler. Long-lived work of the service (the MCP child)
// runs on `executor`, whose execution context must outlive the handler.
Handler buildService(const Settings& settings, const boost::asio::any_io_executor& executor);

}  // namespace nv
