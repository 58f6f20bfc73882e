#include "api/cli.h"

#include <cstdint>
#include <string>
#include <vector>

#include "http/reply.h"
#include "runner/run_vellix.h"
#include "sandbox/cli_args.h"

namespace nv {

boost::asio::awaitable<Reply> handleCLI(Request& request, const Settings& settings) {
  std::vector<std::string> args;
  std::int64_t timeoutSeconds = 0;
  const JsonField fields[] = {{"args", &args}, {"timeoutSeconds", &timeoutSeconds}};
  if (auto decoded = co_await readJSON(request, settings.maxBodyBytes, fields); !decoded) {
    co_return writeError(400, decoded.error().message);
  }
  if (args.empty()) co_return writeError(400, "body must contain non-empty args array");
  if (!isAllowedCommand(args.front())) {
    co_return writeError(400, "command is not allowed through HTTP wrapper: " + args.front());
  }
  for (const std::string& arg : args) {
    if (auto screened = safeCLIArg(arg, settings.homeRoot); !screened) {
      co_return writeError(400, screened.error().message);
    }
  }

  const auto limit = timeoutSeconds > 0 ? secondsToNanos(timeoutSeconds) : settings.defaultTimeout;
  auto run = co_await runVellix(settings, std::move(args), limit);
  if (!run) co_return writeError(400, run.error().message);
  co_return writeEncodedJSON(run->exitCode == 0 ? 200 : 400, encodeCliResult(*run));
}

}  // namespace nv
