// The HTTP/1.x server: accepts connections and runs each on a coroutine of
// its own, with no thread per connection.
//
// Per connection: requests are read one after another (keep-alive, HTTP/1.0
// and 1.1, any method token, chunked bodies); the body is read only when the
// handler asks for it, and "100 Continue" is sent at that moment when the
// client expects it; every reply gets a Date header; HEAD gets the headers
// alone. A malformed request gets 400 and a request header over 1 MiB gets
// 431 from the server itself, without reaching the handler, and the
// connection closes. There are no read, write or idle time-outs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "base/error.h"
#include "http/request.h"

namespace nv {

// Opens a listening socket on `host`:`port` (port given as text). The error
// reads like "listen tcp 0.0.0.0:80: bind: permission denied".
Result<boost::asio::ip::tcp::acceptor> listenTcp(boost::asio::io_context& io,
                                                 const std::string& host,
                                                 const std::string& port);

// Accepts connections until accepting fails for good, serving each with
// `handler` on a strand of its own. Passing failures (out of descriptors,
// aborted connections) are waited out. Returns the failure that ended it.
// `handler` must stay valid for as long as any connection is served.
boost::asio::awaitable<Error> serve(boost::asio::ip::tcp::acceptor& acceptor,
                                    const Handler& handler);

// The HTTP date of now, as in a Date header ("Wed, 16 Dec 2026 00:56:04 GMT").
std::string httpDateNow();

}  // namespace nv
