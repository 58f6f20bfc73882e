/*
 * Turns one HTTP request into one run of the document tool and the run's result into a reply.
 * handleCLI goes from the home check through the body, the command word and the arguments to
 * admission and then the run, and the first step that fails answers the request. The argument
 * strings are viewed during admission and moved into the run afterwards, so those steps cannot
 * trade places.
 */
#include "api/cli.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/audited_run.h"
#include "http/reply.h"
#include "metrics/metrics.h"
#include "admission/admit.h"
#include "sandbox/home_watch.h"
#include "sandbox/cli_args.h"

namespace nv {
namespace {

// The body of a command request; members left out keep these values.
struct cliRequest {
  std::vector<std::string> Args;  // the tool's argument list, command word first
  std::int64_t TimeoutSeconds = 0;  // 0 or less: the default limit
};

}  // namespace

boost::asio::awaitable<Reply> handleCLI(Request& request, const Settings& settings,
                                        const PathCheck& pathCheck, RunGate& gate) {
  // Taken before the body is read, so a body that is slow to arrive uses up the request's own time
  // limit.
  const SteadyTime arrival = std::chrono::steady_clock::now();
  if (auto home = homeWatch().check(); !home) co_return writeError(home.error());
  cliRequest body;
  const JsonField fields[] = {{"args", &body.Args}, {"timeoutSeconds", &body.TimeoutSeconds}};
  if (auto decoded = co_await readJSON(request, settings.maxBodyBytes, fields); !decoded) {
    co_return writeError(decoded.error());
  }
  // front() and size() - 1 below need at least one argument; a body without "args" leaves the list
  // empty and ends here too.
  if (body.Args.empty()) co_return writeError(400, "body must contain non-empty args array");
  if (!isAllowedCommand(body.Args.front())) {
    metrics::countRefusal(metrics::Refusal::screening);
    co_return writeError(400, "command is not allowed through HTTP wrapper: " + body.Args.front());
  }
  for (const std::string& arg : body.Args) {
    if (auto screened = safeCLIArg(arg, settings.homeRoot); !screened) {
      metrics::countRefusal(metrics::Refusal::screening);
      countUnstartedRun(body.Args.front(), screened.error());
      co_return writeError(screened.error());
    }
  }
  // With timeoutSeconds 30 and a body that took 2 seconds to arrive, 28 seconds are left for
  // admission and the run. 0 or -5 selects the default limit.
  const SteadyTime deadline = deadlineAfter(
      arrival,
      body.TimeoutSeconds > 0 ? secondsToNanos(body.TimeoutSeconds) : settings.defaultTimeout);
  // The command word, one of the allowed commands, names no file.
  std::vector<Operand> operands;
  operands.reserve(body.Args.size() - 1);
  for (auto arg = body.Args.begin() + 1; arg != body.Args.end(); ++arg) {
    operands.push_back({.text = *arg, .spelling = *arg});
  }
  const RunRequest wanted{.command = body.Args.front(),
                          .operands = operands,
                          .slot = true,
                          .deadline = deadline,
                          .endpoint = "/api/cli"};
  std::vector<std::string> locked;
  auto admitted = co_await admit(gate, pathCheck, settings.homeRoot, wanted, &locked);
  if (!admitted) {
    countUnstartedRun(body.Args.front(), admitted.error());
    co_return writeError(admitted.error());
  }
  operands.clear();  // they view the arguments, which the run takes over
  // The same deadline that admission waited against, so time spent waiting there shortens the run.
  auto run = co_await runAudited("/api/cli", settings, std::move(body.Args), deadline,
                                 OutputForm::jsonString, std::move(*admitted), std::move(locked));
  if (!run) co_return writeError(run.error());
  co_return writeCliResult(std::move(*run), OutputForm::jsonString);
}

Reply writeCliResult(cliResult result, OutputForm form) {
  // Read before `result` is moved into the encoder below.
  const bool busy = result.budgetSpent;
  // The spent budget is asked first: such a run gives 503 even with exit code 0, while exit code 3
  // without it gives 400.
  const unsigned status = busy ? 503 : result.ExitCode == 0 ? 200 : 400;
  Reply reply = writeEncodedJSON(status, encodeCliResult(std::move(result), form));
  if (busy) reply.set(boost::beast::http::field::retry_after, "1");
  return reply;
}

}  // namespace nv
