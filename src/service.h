// The service as one handler: the route table wrapped in the request log.
#pragma once

#include "http/request.h"
#include "settings/settings.h"

namespace nv {

// The nine routes on one router, wrapped once by the request log. `settings`
// must outlive the handler.
Handler buildService(const Settings& settings);

}  // namespace nv
