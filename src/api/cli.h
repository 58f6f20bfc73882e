// "/api/cli": one screened command of the document tool, run in the home root.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.h"
#include "admission/run_gate.h"
#include "confine/path_check.h"
#include "settings/settings.h"

namespace nv {

// Body {"args":[...],"timeoutSeconds":N}, any method. The command word must
// be one of allowedCommands and every argument, the command word first, must
// pass safeCLIArg; then every path the tool may open for an argument must
// lead into the confinement (PathCheck::checkToolArg). The first refusal
// answers 400 with its message and the tool is not started. The run then
// enters `gate` with the documents the arguments name (runNeedsOf) and a
// slot. The arguments reach the tool exactly as sent. A time limit of
// timeoutSeconds when above 0 (clamped to the largest duration), else
// settings.defaultTimeout, counted from the request's arrival, covers the
// wait at the gate and the run. Answers the cliResult, 200 for exit code 0
// and 400 otherwise; a time-out or a start failure answers 400 with its
// message; a wait at the gate that fails answers writeBusy with the gate's
// message. `settings`, `pathCheck` and `gate` must outlive the returned
// awaitable.
boost::asio::awaitable<Reply> handleCLI(Request& request, const Settings& settings,
                                        const PathCheck& pathCheck, RunGate& gate);

}  // namespace nv
