// The health endpoint.
#pragma once

#include <string>

#include "http/request.h"
#include "settings/settings.h"

namespace nv {

// The health reply's body, {"homeRoot","mcp","ok","service","vellix"} by the
// JSON output rules. Settings never change while the service runs, so the
// body is encoded once at start and each request sends a copy.
std::string encodeHealth(const Settings& settings);

// Any method: 200 with `body` (encodeHealth's). Tests nothing; always
// reports "ok" true.
Reply handleHealth(const std::string& body);

}  // namespace nv
