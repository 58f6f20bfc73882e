/*
 * Answers two probes, one on readiness and one on counters. Both turn away other methods first,
 * then take a snapshot of the bridge's state through a coroutine run on the bridge's own executor,
 * so its fields are not read from another loop. Readiness asks the bridge only after the home
 * drive and tool checks pass, and the first failed check becomes the text of the 503.
 */
#include "ops/endpoints.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <iterator>
#include <string>

#include "http/reply.h"
#include "metrics/metrics.h"

namespace nv {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;

namespace {

bool isGetOrHead(const Request& request) {
  return request.method == "GET" || request.method == "HEAD";
}

Reply methodNotAllowed() {
  Reply reply = writeError(405, "method not allowed");
  reply.set(http::field::allow, "GET, HEAD");
  return reply;
}

// The bridge's state, read on its loop.
awaitable<stdioMCPBridge::State> bridgeState(stdioMCPBridge& bridge) {
  // The caller is suspended, not blocked, and resumes on its own executor with a copy of the
  // state; `bridge` must live until then.
  co_return co_await asio::co_spawn(
      bridge.executor(),
      [&bridge]() -> awaitable<stdioMCPBridge::State> { co_return bridge.state(); },
      asio::use_awaitable);
}

// Whether process `pid` is stopped by a signal (or traced): the state
// letter after the name in /proc/PID/stat is "T" or "t".
bool isStopped(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name may itself hold spaces or parentheses, so the last ')' ends it: in "7 (a) b) T 1"
  // that is index 7, and the state letter is at 9.
  const std::size_t close = text.rfind(')');
  // A process that is already gone leaves the text empty, which counts as not stopped.
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  return text[close + 2] == 'T' || text[close + 2] == 't';
}

}  // namespace

awaitable<Result<>> firstFault(const Readiness& readiness) {
  const Settings& settings = readiness.settings;
  if (auto home = checkHomeDrive(settings.homeRoot); !home) co_return home;
  if (auto tool = checkTool(settings); !tool) co_return tool;
  // One snapshot serves the three tests below, so they judge the same state.
  const stdioMCPBridge::State child = co_await bridgeState(readiness.bridge);
  if (child.startsHeldBack) {
    co_return fail(ErrorKind::internal, "vellix mcp keeps failing: its next start is held back");
  }
  // A pid of 0 means no child is attached, so /proc is not consulted.
  if (child.childPid != 0 && isStopped(child.childPid))
    co_return fail(ErrorKind::internal, "vellix mcp is stopped");
  if (child.childDeclaredHung)
    co_return fail(ErrorKind::internal, "vellix mcp was declared hung and has not ended");
  co_return checkSkill(settings);
}

awaitable<Reply> handleReady(Request& request, const Readiness& readiness) {
  if (!isGetOrHead(request)) co_return methodNotAllowed();
  const Result<> fault = co_await firstFault(readiness);
  if (!fault) co_return writeError(503, fault.error().message);
  co_return writeEncodedJSON(200, std::string(R"({"ok":true})"));
}

awaitable<Reply> handleMetrics(Request& request, stdioMCPBridge& bridge) {
  if (!isGetOrHead(request)) co_return methodNotAllowed();
  const stdioMCPBridge::State state = co_await bridgeState(bridge);
  const metrics::ScrapeFacts facts{.version = NV_SERVICE_VERSION,
                                   .mcpWithChild = static_cast<std::int64_t>(state.withChild),
                                   .mcpCancelled = static_cast<std::int64_t>(state.cancelled),
                                   .mcpWaiting = static_cast<std::int64_t>(state.waiting),
                                   .mcpBytesHeld = state.bytesHeld,
                                   .mcpBytesLimit = state.bytesLimit};
  co_return writeBytes(200, metrics::kMetricsType, metrics::writeMetrics(facts));
}

}  // namespace nv
