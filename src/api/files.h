// The directory endpoints: listing one directory of the home drive and
// creating a directory with its missing parents, without the document tool.
//
// Both confine the client's path with normalizeRelPath and then check with
// the PathCheck where it leads, act on the absolute path it returns, echo
// the relative one, and answer every failure with 400 and the failure form of
// the status reply. Neither looks at the method. `settings` and
// `pathCheck` must outlive the returned awaitables.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.h"
#include "sandbox/path_check.h"
#include "settings/settings.h"

namespace nv {

// "/api/files?dir=PATH": {"dir":..,"entries":[..],"ok":true} for the
// directory (the home root when "dir" is absent or empty). Directories come
// first, then names in Unicode lower case by byte order; each entry describes
// the entry itself (links are not followed), and entries that vanish while
// the listing is made are left out.
boost::asio::awaitable<Reply> handleFiles(Request& request, const Settings& settings,
                                          const PathCheck& pathCheck);

// "/api/mkdir" with body {"path":PATH}: creates PATH and every missing
// parent with mode 0755 less the umask and answers {"ok":true,"path":..}.
// A directory that already exists, also through a symbolic link or made by
// a concurrent request, is success.
boost::asio::awaitable<Reply> handleMkdir(Request& request, const Settings& settings,
                                          const PathCheck& pathCheck);

}  // namespace nv
