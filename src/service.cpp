#include "service.h"

#include <optional>
#include <string>

#include "api/cli.h"
#include "api/files.h"
#include "api/preview.h"
#include "api/versions.h"
#include "base/memory_budget.h"
#include "http/bearer_token.h"
#include "http/cors.h"
#include "http/health.h"
#include "http/origin_check.h"
#include "http/router.h"
#include "mcp/bridge.h"
#include "mcp/endpoint.h"
#include "ops/endpoints.h"
#include "page/page.h"
#include "admission/run_gate.h"

namespace nv {

using boost::asio::awaitable;

Service buildService(const Settings& settings, PathCheck bound,
                     const boost::asio::any_io_executor& executor, VersionStore* versions) {
  auto router = std::make_shared<Router>();
  // The one MCP child link, shared by every request for the life of the service.
  // Its messages are held against a bound in bytes, a share of the service's
  // one memory budget, so that they count in that too.
  auto mcpBridge = std::make_shared<stdioMCPBridge>(
      settings, std::make_shared<MemoryBudget>(settings.mcpMaxBytes, clientMemory()), executor);
  // What the MCP clients of the handshake era declared, by session, shared
  // by every loop.
  auto mcpSessions = std::make_shared<MCPSessions>();
  // The locks and the bound of every tool run, shared by every loop.
  auto gate = std::make_shared<RunGate>(settings.maxRuns, RunGate::kMaxWaiters, versions);
  // Where client paths may lead, shared by every loop.
  auto pathCheck = std::make_shared<const PathCheck>(std::move(bound));
  std::shared_ptr<BearerCheck> bearerCheck;
  if (!settings.bearerToken.empty()) {
    bearerCheck = std::make_shared<BearerCheck>(settings.bearerToken, settings.listenPort);
  }
  router->add("/", [](Request& r) -> awaitable<Reply> { co_return handleIndex(r); });
  router->add("/health", [body = encodeHealth(settings)](Request&) -> awaitable<Reply> {
    co_return handleHealth(body);
  });
  const Readiness readiness{settings, *mcpBridge};
  router->add("/ready", [readiness, mcpBridge](Request& r) { return handleReady(r, readiness); });
  router->add("/metrics", [mcpBridge](Request& r) { return handleMetrics(r, *mcpBridge); });
  router->add("/skill",
              [&settings](Request&) -> awaitable<Reply> { co_return handleSkill(settings); });
  router->add("/api/files", [&settings, pathCheck](Request& r) {
    return handleFiles(r, settings, *pathCheck);
  });
  router->add("/api/mkdir", [&settings, pathCheck](Request& r) {
    return handleMkdir(r, settings, *pathCheck);
  });
  router->add("/api/cli", [&settings, pathCheck, gate](Request& r) {
    return handleCLI(r, settings, *pathCheck, *gate);
  });
  router->add("/api/versions", [&settings, pathCheck, gate](Request& r) {
    return handleVersions(r, settings, *pathCheck, *gate);
  });
  router->add("/api/restore", [&settings, pathCheck, gate](Request& r) {
    return handleRestore(r, settings, *pathCheck, *gate);
  });
  router->add("/preview", [&settings, pathCheck, gate](Request& r) {
    return handlePreview(r, settings, *pathCheck, *gate);
  });
  for (const char* pattern : {"/mcp", "/mcp/"}) {
    router->add(pattern, [&settings, mcpBridge, mcpSessions, pathCheck, gate](Request& r) {
      return handleMCP(r, *mcpBridge, *mcpSessions, settings, *pathCheck, *gate);
    });
  }
  // A refused request and a preflight reach no handler, but still get their
  // log line.
  Handler handler = logRequest([router, &settings, bearerCheck](Request& r) -> awaitable<Reply> {
    // A copy: the request is the handler's while it runs.
    std::optional<std::string> origin;
    if (auto passed = passedOrigin(r, settings)) origin.emplace(*passed);
    Reply reply;
    if (std::optional<Reply> refusal = refuseForeignRequest(r, settings)) {
      reply = std::move(*refusal);
    } else if (origin && isPreflight(r)) {
      reply = answerPreflight(r);
    } else if (std::optional<Reply> login = bearerCheck ? bearerCheck->answerLoginLink(r)
                                                        : std::nullopt) {
      reply = std::move(*login);
    } else if (std::optional<Reply> unauthorized = bearerCheck ? bearerCheck->refuse(r)
                                                               : std::nullopt) {
      reply = std::move(*unauthorized);
    } else {
      reply = co_await router->route(r);
    }
    if (origin) allowOrigin(*origin, reply);
    co_return reply;
  });
  return Service{std::move(handler), std::move(mcpBridge)};
}

}  // namespace nv
