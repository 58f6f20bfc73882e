// The health endpoint.
#pragma once

#include "http/request.h"
#include "settings/settings.h"

namespace nv {

// Any method: 200 with {"homeRoot","mcp","ok","service","vellix"}. Tests
// nothing; always reports "ok" true.
Reply handleHealth(const Settings& settings);

}  // namespace nv
