// Time limits on a connection's client: how long the server waits for it to
// send a request's header, the next bytes of a body or its next request, and
// to take the next bytes of a reply (settings/settings.h, ClientTimeLimits).
// A client past a limit has its connection closed, and nothing it sent
// reaches a handler after that; waits for anything but the client (a
// handler, a tool run, the MCP child) are never limited.
//
// The clocks are coarse on purpose: each event loop sweeps its connections
// once a tick, and a connection's own bookkeeping is a few stores per wait,
// with no timer and no system call on a request's path. A limit is held to
// within one tick: a client gets at least the limit, and at most a tick more.
#pragma once

#include <array>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/intrusive/list_hook.hpp>
#include <chrono>
#include <cstdint>

#include "settings/settings.h"

namespace nv {

class ClientWatches;

// What a connection waits for from its client.
enum class ClientWait : std::uint8_t {
  nothing,       // not the client: a handler runs, or the server waits for something else
  firstRequest,  // a new connection's first request (the header limit, from the accept)
  nextRequest,   // a kept-alive connection's next request (the idle limit)
  header,        // the rest of a request's header (the header limit)
  body,          // the next bytes of a request body (the body stall limit)
  reply,         // the client to take the next bytes of a reply (the reply stall limit)
};

// The watch over one connection, kept where the connection is served. Every
// use is on the thread that runs the socket's event loop, one thread per
// loop; `socket` and the watch must stay on that loop, and `socket` must
// outlive the watch.
//
// When a limit passes, the watch closes the socket, which ends the wait
// with operation_aborted; cut() is true from then on. A stalled reply is
// dropped with a reset rather than left to the kernel to deliver.
class ClientWatch {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;

  // Starts the clock for `first` at once.
  ClientWatch(Socket& socket, const ClientTimeLimits& limits, ClientWait first);
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Starts the clock anew for `what`.
  void waitFor(ClientWait what) {
    wait_ = what;
    ticks_ = 0;
  }

  // Goes on waiting for `what` on the clock already running: the header of
  // a connection's first request counts from the accept.
  void goOnWaitingFor(ClientWait what) { wait_ = what; }

  // The client sent or took some bytes: the clock of a stall starts anew.
  void progressed() { ticks_ = 0; }

  // Whether a limit has closed the connection.
  bool cut() const { return cut_; }

  // Told by the acceptor whether it fails for want of descriptors. While it
  // does, or while connections hold most of the descriptors the service may
  // open, a connection that waits for its next request (or a new one for
  // its first) is closed once it has waited a tick, so that idle clients
  // never shut a new one out.
  static void noteDescriptorShortage(bool short_);

 private:
  friend class ClientWatches;

  // Closes the connection when the wait has gone on past its limit.
  void tick(bool descriptorsShort);

  boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>
      hook_;
  Socket& socket_;
  ClientWatches& watches_;                   // of the socket's loop
  std::array<std::uint32_t, 6> limitTicks_;  // by ClientWait
  std::uint32_t ticks_ = 0;                  // ticks since the clock started
  ClientWait wait_;
  bool cut_ = false;
};

// Waits for `what` while in scope, then for nothing.
class ScopedClientWait {
 public:
  ScopedClientWait(ClientWatch& watch, ClientWait what) : watch_(watch) { watch_.waitFor(what); }
  ~ScopedClientWait() { watch_.waitFor(ClientWait::nothing); }
  ScopedClientWait(const ScopedClientWait&) = delete;
  ScopedClientWait& operator=(const ScopedClientWait&) = delete;

 private:
  ClientWatch& watch_;
};

}  // namespace nv
