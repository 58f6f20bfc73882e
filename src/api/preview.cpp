#include "api/preview.h"

#include <string>
#include <vector>

#include "api/audited_run.h"
#include "api/cli.h"
#include "http/query.h"
#include "http/reply.h"
#include "admission/admit.h"
#include "sandbox/home_watch.h"
#include "sandbox/rel_path.h"

namespace nv {

namespace {

boost::asio::awaitable<Reply> renderPreview(Request& request, const Settings& settings,
                                            const PathCheck& pathCheck, RunGate& gate) {
  const SteadyTime deadline =
      deadlineAfter(std::chrono::steady_clock::now(), settings.defaultTimeout);
  if (auto home = homeWatch().check(); !home) co_return writeError(home.error());
  const std::string asWritten = firstQuery(request.rawQuery, "path", "");
  auto path = normalizeRelPath(asWritten, false, settings.homeRoot);
  if (!path) co_return writeError(path.error());

  // Named in the client's words, whatever the tool is given.
  const Operand file{.text = path->relative, .spelling = asWritten, .mustExist = true};
  const RunRequest wanted{.command = "view",
                          .operands = std::span(&file, 1),
                          .slot = true,
                          .deadline = deadline,
                          .endpoint = "/preview"};
  std::vector<std::string> locked;
  auto admitted = co_await admit(gate, pathCheck, settings.homeRoot, wanted, &locked);
  if (!admitted) {
    countUnstartedRun("view", admitted.error());
    co_return writeError(admitted.error());
  }

  // Filled one by one: g++ 12 rejects a braced list of strings in a coroutine.
  std::vector<std::string> args;
  args.push_back("view");
  args.push_back(path->relative);
  args.push_back("html");
  auto run = co_await runAudited("/preview", settings, std::move(args), deadline,
                                 OutputForm::raw, std::move(*admitted), std::move(locked));
  if (!run) co_return writeError(run.error());
  if (run->ExitCode != 0) co_return writeCliResult(std::move(*run), OutputForm::raw);
  co_return writeText(200, kHtmlType, std::move(run->Stdout));
}

}  // namespace

boost::asio::awaitable<Reply> handlePreview(Request& request, const Settings& settings,
                                            const PathCheck& pathCheck, RunGate& gate) {
  Reply reply = co_await renderPreview(request, settings, pathCheck, gate);
  // The HTML is the document's, shown to a browser that may carry the login
  // cookie: it runs no script, submits no form and is never read as
  // anything but what its Content-Type says.
  reply.set("Content-Security-Policy", "sandbox");
  reply.set("X-Content-Type-Options", "nosniff");
  co_return reply;
}

}  // namespace nv
