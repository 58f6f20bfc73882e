#include "http/router.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "base/log.h"
#include "base/path_clean.h"
#include "base/percent.h"
#include "http/duration.h"
#include "http/reply.h"

namespace nv {

namespace http = boost::beast::http;

void Router::add(std::string pattern, Handler handler) {
  routes_.push_back(Route{std::move(pattern), std::move(handler)});
}

const Router::Route* Router::match(std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    const std::string& p = route.pattern;
    const bool matches =
        p.back() == '/' ? path.starts_with(p) : path == std::string_view(p);
    if (matches && (best == nullptr || p.size() > best->pattern.size())) best = &route;
  }
  return best;
}

boost::asio::awaitable<Reply> Router::route(Request& request) const {
  std::string cleaned = cleanRequestPath(request.path);
  if (cleaned != request.path) {
    std::string location = escapePath(cleaned);
    if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
    Reply reply = writeBytes(301, kHtmlType,
                             "<a href=\"" + location + "\">Moved Permanently</a>.\n\n");
    reply.set(http::field::location, location);
    co_return reply;
  }
  const Route* route = match(cleaned);
  if (route == nullptr) co_return writeError(404, "not found");
  co_return co_await route->handler(request);
}

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string cleaned = cleanPath(rooted);
  if (rooted.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

std::string loggedRequest(const Request& request) {
  const std::string_view target = request.target;
  const auto query = std::min(target.find('?'), target.size());
  return request.method + " " + escapeSentPath(target.substr(0, query)) +
         std::string(target.substr(query));
}

Handler logRequest(Handler next) {
  return [next = std::move(next)](Request& request) -> boost::asio::awaitable<Reply> {
    const auto start = std::chrono::steady_clock::now();
    Reply reply = co_await next(request);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    logLineAfterTurn(loggedRequest(request) + " " + formatDuration(elapsed),
                     co_await boost::asio::this_coro::executor);
    co_return reply;
  };
}

}  // namespace nv
