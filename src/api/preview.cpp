#include "api/preview.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/c_path.h"
#include "http/query.h"
#include "http/reply.h"
#include "admission/document_claims.h"
#include "runner/run_vellix.h"
#include "sandbox/rel_path.h"

namespace nv {

namespace {

// Only existence counts: the tool judges what the path names.
bool existsFollowingLinks(const std::string& absolute) {
  auto path = cPath(absolute, "stat");
  struct stat st {};
  return path && ::stat(*path, &st) == 0;
}

}  // namespace

boost::asio::awaitable<Reply> handlePreview(Request& request, const Settings& settings,
                                            const PathCheck& pathCheck, RunGate& gate) {
  const SteadyTime deadline =
      deadlineAfter(std::chrono::steady_clock::now(), settings.defaultTimeout);
  const std::string asWritten = firstQuery(request.rawQuery, "path", "");
  auto path = normalizeRelPath(asWritten, false, settings.homeRoot);
  if (!path) co_return writeError(400, path.error().message);
  // Before the existence test, which would tell what lies outside.
  if (auto bound = pathCheck.checkPath(path->absolute, asWritten); !bound) {
    co_return writeError(400, bound.error().message);
  }
  if (!existsFollowingLinks(path->absolute)) co_return writeError(400, "file does not exist");

  // Filled one by one: g++ 12 rejects a braced list of strings in a coroutine.
  std::vector<std::string> args;
  args.push_back("view");
  args.push_back(path->relative);
  args.push_back("html");
  const ResolvedToolArg operand = resolveToolArg(path->relative, settings.homeRoot);
  RunNeeds needs = runNeedsOf("view", std::span(&operand, 1), true);
  // Named in the client's words, whatever the tool is given.
  for (DocumentClaim& claim : needs.documents) claim.spelling = asWritten;
  auto admitted = co_await gate.enter(std::move(needs), deadline);
  if (!admitted) co_return writeBusy(admitted.error().message);
  auto run = co_await runVellix(settings, std::move(args), deadline, OutputForm::raw,
                                std::move(*admitted));
  if (!run) co_return writeError(400, run.error().message);
  if (run->ExitCode != 0) {
    co_return writeEncodedJSON(400, encodeCliResult(std::move(*run), OutputForm::raw));
  }
  co_return writeText(200, kHtmlType, std::move(run->Stdout));
}

}  // namespace nv
