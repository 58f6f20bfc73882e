/*
 * Carries one admitted run through the tool and records how it ended, in the metrics and the audit
 * log. runAudited makes the audit record before the run and finishes it on both the failure and
 * the exit path. Runs that never started go through countUnstartedRun, which touches the metrics
 * alone.
 */
#include "api/audited_run.h"

#include "audit/audit.h"
#include "metrics/metrics.h"

namespace nv {

namespace {

// Must match runVellix's timeout message letter for letter, or a timeout is recorded as a plain
// failure.
constexpr std::string_view kTimedOut = "vellix command timed out";

}  // namespace

boost::asio::awaitable<Result<cliResult>> runAudited(std::string_view endpoint,
                                                     const Settings& settings,
                                                     std::vector<std::string> args,
                                                     SteadyTime deadline, OutputForm form,
                                                     Admission admission,
                                                     std::vector<std::string> locked) {
  // Copied because args is moved into runVellix below, while the counting afterwards still needs
  // the name.
  const std::string command = args.front();
  AuditedRun audited(AuditFacts{endpoint, command, std::move(locked), {}});
  auto run = co_await runVellix(settings, std::move(args), deadline, form, std::move(admission));
  if (!run) {
    const bool timedOut = run.error().message == kTimedOut;
    metrics::countToolRun(command, timedOut ? metrics::RunOutcome::timedOut
                                            : metrics::RunOutcome::failed);
    audited.finish(timedOut ? "timed_out" : "failed");
  } else {
    metrics::countToolRun(command, run->ExitCode == 0 ? metrics::RunOutcome::exitZero
                                                      : metrics::RunOutcome::exitNonZero);
    // Exit code 3 gives "exit:3"; -1 gives "signal", though the metrics count it as exitNonZero.
    audited.finish(run->ExitCode == -1 ? std::string("signal")
                                       : "exit:" + std::to_string(run->ExitCode));
  }
  co_return run;
}

void countUnstartedRun(std::string_view command, const Error& failure) {
  metrics::countToolRun(command, failure.kind == ErrorKind::busy ? metrics::RunOutcome::busy
                                                                 : metrics::RunOutcome::refused);
}

}  // namespace nv
