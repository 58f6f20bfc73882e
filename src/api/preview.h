// "/preview": a document of the home drive rendered to HTML by the tool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.h"
#include "settings/settings.h"

namespace nv {

// "/preview?path=PATH", any method, body unread. PATH is confined with
// normalizeRelPath (the home root itself refused) and must exist, links
// followed; a directory passes. The tool then runs "view", the cleaned
// relative path and "html" under settings.defaultTimeout. Exit code 0
// answers 200 with its standard output as text/html, byte for byte, and
// drops its standard error; another exit code answers 400 with the
// cliResult; every other failure answers 400 with its message ("file does
// not exist" when nothing is found). `settings` must outlive the awaitable.
boost::asio::awaitable<Reply> handlePreview(Request& request, const Settings& settings);

}  // namespace nv
