// The landing page and the skill document.
#pragma once

#include <string_view>

#include "http/request.h"
#include "settings/settings.h"

namespace nv {

// The landing page, compiled in from index.html.
extern const std::string_view kLandingPage;

// Any method. The page for the decoded paths "/" and "/index.html" exactly;
// 404 {"error":"not found","ok":false} for every other path, since this
// handler is the router's catch-all.
Reply handleIndex(const Request& request);

// Any method. The file at settings.skillPath, read whole on every request and
// served unchanged as Markdown; 500 with "open PATH: reason" (or "read PATH:
// reason") when it cannot be read.
Reply handleSkill(const Settings& settings);

}  // namespace nv
