// The HTTP/1.x server: accepts connections and runs each on a coroutine of
// its own, with no thread per connection.
//
// Per connection: requests are read one after another (keep-alive, HTTP/1.0
// and 1.1, any method token, chunked bodies); the body is read only when the
// handler asks for it, and "100 Continue" is sent at that moment when the
// client expects it; a reply never waits for a body that its handler left
// unread: what has arrived of it is dropped, and when that is not all of
// it, the connection ends with a lingering close after the reply; every
// reply gets a Date header; HEAD gets the headers
// alone; a reply whose handler set the request's replyStream is sent
// chunked (request.h). A malformed request gets 400 and a request header over 1 MiB gets
// 431 from the server itself, without reaching the handler, and the
// connection closes; so does a header field longer than 65533 bytes, the
// most a field can hold, and a Transfer-Encoding other than a lone chunked
// (http/framing.h: 501 or 400). A client that keeps the server waiting past a
// limit (a header, a stalled body or reply, an idle connection) has its
// connection closed (http/client_watch.h).
//
// Nothing that goes wrong on one connection reaches another: a handler that
// throws is logged and answered with 500, and the connection closes; any
// other exception thrown while a connection is read, parsed or written is
// logged once and closes that connection; and one that still reaches an
// event loop is logged and the loop runs on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/request.h"
#include "settings/settings.h"

namespace nv {

// Opens a listening socket on `host`:`port` (port given as text). The error
// reads like "listen tcp 0.0.0.0:80: bind: permission denied".
Result<boost::asio::ip::tcp::acceptor> listenTcp(boost::asio::io_context& io,
                                                 const std::string& host,
                                                 const std::string& port);

// A connected stream socket of any address family: TCP for clients, a
// socket pair in tests.
using StreamSocket = boost::asio::generic::stream_protocol::socket;

// Serves the requests that arrive on the new connection `socket` one after
// another with `handler` until the client closes, a reply ends the
// connection, the connection fails or the client passes one of `limits`
// (http/client_watch.h). An exception from the handler is logged ("http:
// METHOD TARGET: handler failed, answered 500: ...") and answered with a
// plain 500 that closes the connection. Any other exception leaves the
// awaitable (the socket closes with it): serve() logs it. When a handler
// names a homeLoop other than the socket's, the connection goes on there
// after the reply, on a coroutine of that loop. `handler` must outlive the
// returned awaitable and whatever serves the connection after it.
boost::asio::awaitable<void> serveConnection(StreamSocket socket, const Handler& handler,
                                             ClientTimeLimits limits);

// Runs `loop` until it runs out of work or is stopped. An exception that a
// handler lets out of the loop is logged and the loop runs on.
void runLoop(boost::asio::io_context& loop);

// A fixed set of event loops, one thread each. A connection is served by one
// loop at a time: the one the acceptor gives it to, until a reply whose
// handler named another loop as the request's home (the MCP bridge's); the
// server then releases the socket there, between two requests, and a new
// coroutine on that loop serves the rest (serveConnection). No coroutine
// moves between threads while it runs and no two threads contend for one
// queue; only the MCP bridge, the log and the read-only settings are shared
// between loops.
class EventLoops {
 public:
  // How many loops to run on `cpus` usable CPUs: one per CPU beyond the
  // first, at least one and at most four. The CPU left over is for the work
  // the service sets off but does not run itself: the tool processes it
  // starts, the kernel's side of every socket and pipe, and clients on the
  // same machine. A loop that shares a CPU with such work blocks in the
  // kernel whenever that work runs, and waking it again costs more than
  // the request it was waiting for.
  static unsigned countFor(std::size_t cpus);

  // `count` loops (at least one); none runs until run().
  explicit EventLoops(unsigned count);

  // The first loop: the acceptor and the service's shared objects live here.
  boost::asio::io_context& primary() { return *loops_.front(); }

  // The loops in turn, for spreading connections. Call from one thread only
  // (the acceptor's).
  boost::asio::any_io_executor next();

  // Runs every loop, each on a thread of its own, the caller's thread running
  // the primary one. Loops never run out of work, so this does not return.
  void run();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<WorkGuard> guards_;
  std::size_t next_ = 0;
};

// Accepts connections until accepting fails for good, serving each with
// `handler` under `limits` on the next of `loops`. Passing failures (out of
// descriptors, aborted connections) are waited out; while descriptors are
// short, connections that wait for a request are closed sooner. Returns the
// failure that ended it.
// `handler` and `loops` must stay valid for as long as any connection is
// served.
boost::asio::awaitable<Error> serve(boost::asio::ip::tcp::acceptor& acceptor,
                                    const Handler& handler, EventLoops& loops,
                                    ClientTimeLimits limits);

// The HTTP date of now, as in a Date header ("Wed, 16 Dec 2026 00:56:04 GMT").
// The text is the calling thread's and stays valid until its next call.
const std::string& httpDateNow();

}  // namespace nv
