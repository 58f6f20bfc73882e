#include "service.h"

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
  return logRequest([router](Request& r) { return router->route(r); });
}

}  // namespace nv
