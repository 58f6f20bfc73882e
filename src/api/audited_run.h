// One-shot runs as operators see them: each counted by command and outcome,
// and each run written in the audit log (audit/audit.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "runner/run_vellix.h"

namespace nv {

// runVellix(settings, args, deadline, form, admission), listed among the
// runs in flight while it runs, then counted and audited: `endpoint` and
// `locked` (the documents as the client wrote them) go into the audit
// line. args must not be empty: args[0] is the command.
boost::asio::awaitable<Result<cliResult>> runAudited(std::string_view endpoint,
                                                     const Settings& settings,
                                                     std::vector<std::string> args,
                                                     SteadyTime deadline, OutputForm form,
                                                     Admission admission,
                                                     std::vector<std::string> locked);

// Counts a run of `command` that never started: `failure` is the reason it
// was refused, or busy when its kind says so.
void countUnstartedRun(std::string_view command, const Error& failure);

}  // namespace nv
