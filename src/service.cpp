#include "service.h"

#include "api/files.h"
#include "http/health.h"
#include "http/router.h"
#include "page/page.h"

namespace nv {

using boost::asio::awaitable;

Handler buildService(const Settings& settings) {
  auto router = std::make_shared<Router>();
  router->add("/", [](Request& r) -> awaitable<Reply> { co_return handleIndex(r); });
  router->add("/health",
              [&settings](Request&) -> awaitable<Reply> { co_return handleHealth(settings); });
  router->add("/skill",
              [&settings](Request&) -> awaitable<Reply> { co_return handleSkill(settings); });
  router->add("/api/files", [&settings](Request& r) { return handleFiles(r, settings); });
  router->add("/api/mkdir", [&settings](Request& r) { return handleMkdir(r, settings); });
  return logRequest([router](Request& r) { return router->route(r); });
}

}  // namespace nv
