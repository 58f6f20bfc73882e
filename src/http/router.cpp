/*
 * Picks the handler for a request by its path and wraps handlers with counting, refusal and
 * logging. Router::route first redirects a path that is not in clean form, then hands the request
 * to the longest matching pattern, or answers 404. A handler wrapped by logRequest counts its
 * request, checks the refusal flag, and records metrics and a log line once the reply is there.
 * The count and the flag are atomics shared by the whole process, while the route list has no
 * lock.
 */
#include "http/router.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "base/log.h"
#include "base/path_clean.h"
#include "base/percent.h"
#include "http/drain.h"
#include "http/duration.h"
#include "http/login_cookie.h"
#include "http/query.h"
#include "http/reply.h"
#include "metrics/metrics.h"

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
    // Two matching patterns of equal length are the same pattern, so the strict ">" lets the one
    // added first win. For "/a/b", "/a/" beats "/"; "/a" itself is not matched by "/a/".
    if (matches && (best == nullptr || p.size() > best->pattern.size())) best = &route;
  }
  return best;
}

namespace {

// Whether cleaning leaves `path` as it is, as it does for almost every
// request: rooted, with no empty, "." or ".." component but for a trailing
// "/". Tells so without building the cleaned path.
bool isCleanRequestPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // In "/a//b" the second part starts at 3 and ends at 3, so it is empty and fails; in "/a/" start
  // reaches the size and the loop ends.
  for (std::size_t start = 1; start < path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Takes the reply by value, so that it lives in the coroutine's frame until awaited.
boost::asio::awaitable<Reply> replyNow(Reply reply) { co_return reply; }

}  // namespace

// Not a coroutine itself: a matched request goes straight to its handler's
// awaitable, without a frame of its own.
boost::asio::awaitable<Reply> Router::route(Request& request) const {
  if (!isCleanRequestPath(request.path)) {
    const std::string cleaned = cleanRequestPath(request.path);
    if (cleaned != request.path) {
      // request.path is decoded and has to be escaped again, while rawQuery was never decoded and
      // is appended as it is.
      std::string location = escapePath(cleaned);
      if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
      Reply reply = writeBytes(301, kHtmlType,
                               "<a href=\"" + location + "\">Moved Permanently</a>.\n\n");
      reply.set(http::field::location, location);
      return replyNow(std::move(reply));
    }
  }
  const Route* route = match(request.path);
  if (route == nullptr) return replyNow(writeError(404, "not found"));
  return route->handler(request);
}

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string cleaned = cleanPath(rooted);
  // Puts back the trailing slash, except on the root, which would become "//".
  if (rooted.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

std::string loggedRequest(const Request& request) {
  const std::string_view target = request.target;
  const std::size_t query = target.find('?');
  std::string line = request.method + " " + escapeSentPath(target.substr(0, query));
  if (query != std::string_view::npos) {
    line += '?';
    line += maskQueryValue(target.substr(query + 1), kLoginTokenKey);
  }
  return line;
}

namespace {

std::atomic<std::int64_t> running{0};
std::atomic<bool> refusing{false};

// Counts a request as running for as long as it lives.
struct Running {
  Running() { running.fetch_add(1, std::memory_order_relaxed); }
  ~Running() { running.fetch_sub(1, std::memory_order_relaxed); }
  // A copy would subtract on destruction without ever having added.
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

boost::asio::awaitable<Reply> answerOrRefuse(const Handler& next, Request& request) {
  if (!refusing.load(std::memory_order_relaxed)) return next(request);
  Reply reply = writeError(503, "service is stopping");
  // Makes settleConnection in the server close the connection after this reply.
  reply.keep_alive(false);
  return replyNow(std::move(reply));
}

}  // namespace

std::int64_t requestsInFlight() { return running.load(std::memory_order_relaxed); }

void refuseNewRequests() { refusing.store(true, std::memory_order_relaxed); }

Handler logRequest(Handler next) {
  // The coroutine reaches `next` through the closure, so the wrapped Handler must outlive every
  // awaitable it returns.
  return [next = std::move(next)](Request& request) -> boost::asio::awaitable<Reply> {
    const auto start = std::chrono::steady_clock::now();
    // Counted before the refusal check, so refused requests are included. If the handler throws,
    // the count still drops, but the metrics and the log line below are skipped.
    const Running counted;
    Reply reply = co_await answerOrRefuse(next, request);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    metrics::countRequest(request.path, reply.result_int(), elapsed);
    logLineAfterTurn(loggedRequest(request) + " " + formatDuration(elapsed),
                     co_await boost::asio::this_coro::executor);
    co_return reply;
  };
}

}  // namespace nv
