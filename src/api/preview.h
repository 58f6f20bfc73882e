// "/preview": a document of the home drive rendered to HTML by the tool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.h"
#include "admission/run_gate.h"
#include "sandbox/path_check.h"
#include "settings/settings.h"

namespace nv {

// "/preview?path=PATH", any method, body unread. PATH must pass
// normalizeRelPath (the home root itself refused); the run is admitted with
// its cleaned relative path, which must exist (admission/admit.h: where it
// leads, the document shared, a slot; messages name PATH as written), and
// the tool runs "view", that path and "html" within settings.defaultTimeout
// of the request's arrival. Exit code 0 answers 200 with the standard output
// as text/html, byte for byte; another exit code answers 400 with the
// cliResult; every failure answers the status reply of its kind. Every
// reply carries "Content-Security-Policy: sandbox" and
// "X-Content-Type-Options: nosniff".
// `settings`, `pathCheck` and `gate` must outlive the awaitable.
boost::asio::awaitable<Reply> handlePreview(Request& request, const Settings& settings,
                                            const PathCheck& pathCheck, RunGate& gate);

}  // namespace nv
