// "/api/cli": one screened command of the document tool, run in the home root.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.h"
#include "admission/run_gate.h"
#include "runner/run_vellix.h"
#include "sandbox/path_check.h"
#include "settings/settings.h"

namespace nv {

// Body {"args":[...],"timeoutSeconds":N}, any method. The command word must
// be one of allowedCommands and every argument must pass safeCLIArg; then
// the run is admitted (admission/admit.h: where each argument leads, its
// document locks, a slot) and the tool runs with the arguments exactly as
// sent. One time limit, timeoutSeconds when above 0 else
// settings.defaultTimeout, counts from the request's arrival and covers the
// admission and the run. Answers the cliResult, 200 for exit code 0 and 400
// otherwise; every failure answers the status reply of its kind (the README
// lists them). `settings`, `pathCheck` and `gate` must outlive the returned
// awaitable.
boost::asio::awaitable<Reply> handleCLI(Request& request, const Settings& settings,
                                        const PathCheck& pathCheck, RunGate& gate);

// The reply with a run's cliResult, its outputs in `form`: 200 for exit code
// 0; 503 with "Retry-After: 1" for a run ended because the memory budget had
// no room for its output (budgetSpent), which may succeed when tried again;
// 400 otherwise.
Reply writeCliResult(cliResult result, OutputForm form);

}  // namespace nv
