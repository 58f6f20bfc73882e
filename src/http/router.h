// The router: exact patterns, subtree patterns ending in "/", the longest
// matching pattern wins, and "/" catches every path nothing else serves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace nv {

class Router {
 public:
  // Registers `handler` for `pattern`. A pattern ending in "/" also matches
  // every path below it. Not safe to call once requests are being routed.
  void add(std::string pattern, Handler handler);

  // Cleans the request's decoded path (runs of "/" joined, "." and ".."
  // resolved, a trailing "/" kept). A path that cleaning changes gets a 301
  // redirect to the cleaned path with the query kept and no handler runs;
  // otherwise the longest matching pattern's handler answers. A path that no
  // pattern matches gets 404 (only possible without a "/" pattern).
  boost::asio::awaitable<Reply> route(Request& request) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  const Route* match(std::string_view path) const;

  std::vector<Route> routes_;
};

// The path as the router cleans it.
std::string cleanRequestPath(std::string_view path);

// The request as its log line shows it: the method, a blank, and the target
// as sent with its path in escaped form (escapeSentPath) and the value of a
// login link's token masked (maskQueryValue), wherever it is sent.
std::string loggedRequest(const Request& request);

// Wraps `next` so that each request gets one log line after its handler has
// returned: loggedRequest, a blank and the elapsed time in the compact form.
// The line is queued (logLineAfterTurn): it is written at the end of the
// loop turn, in the server just after the reply has gone out, together with
// the other lines of that turn.
Handler logRequest(Handler next);

}  // namespace nv
