// "/preview": a document of the home drive rendered to HTML by the tool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.h"
#include "admission/run_gate.h"
#include "confine/path_check.h"
#include "settings/settings.h"

namespace nv {

// "/preview?path=PATH", any method, body unread. PATH is confined with
// normalizeRelPath (the home root itself refused), must lead into the
// confinement (PathCheck::checkPath) and must exist, links followed; a
// directory passes. The run enters `gate` with the document shared and a
// slot, then the tool runs "view", the cleaned relative path and "html";
// settings.defaultTimeout from the request's arrival covers both. A wait at
// the gate that fails answers writeBusy with the gate's message, the path
// named as the client wrote it. Exit code 0 answers 200 with its standard
// output as text/html, byte for byte, and drops its standard error; another
// exit code answers 400 with the cliResult; every other failure answers 400
// with its message ("file does not exist" when nothing is found).
// `settings`, `pathCheck` and `gate` must outlive the awaitable.
boost::asio::awaitable<Reply> handlePreview(Request& request, const Settings& settings,
                                            const PathCheck& pathCheck, RunGate& gate);

}  // namespace nv
