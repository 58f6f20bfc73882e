// The stdio bridge: the service's one long-lived link to the document tool's
// MCP server, a single `vellix mcp` child that reads one JSON-RPC message per
// line on its standard input and answers each request with one line on its
// standard output.
//
// The child is started on first use and shared by every client. Exactly one
// message is on its way to the child at any time: the line a call reads is
// taken as the reply to the line it has just written, so the pairing rests on
// the child writing one line per request and none per notification. Any
// failure on the pipes, and a reply that does not come within the time
// limit, kills and forgets the child; the next message starts a fresh one.
// The bridge never looks inside the messages it carries.
//
// Every child is collected once it has ended and the bridge has let go of
// it, and unless it exited with status 0 one log line gives its end and the
// tail of its standard error. Once it has ended, the bridge lets go of that
// pipe even while a process the child started still holds the other end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "mcp/lines.h"
#include "runner/launch.h"
#include "settings/settings.h"

namespace nv {

class stdioMCPBridge {
 public:
  // No child until the first message. `settings` must outlive the bridge;
  // every message, the pipes, timers and the children's exit watchers run on
  // `executor`, which must be single-threaded (a strand or a one-thread loop).
  stdioMCPBridge(const Settings& settings, boost::asio::any_io_executor executor);
  stdioMCPBridge(const stdioMCPBridge&) = delete;
  stdioMCPBridge& operator=(const stdioMCPBridge&) = delete;

  // Writes appendLine(body) to the child and reads nothing back. Fails with
  // the start failure, the write failure, or when the child has not taken
  // the line within defaultTimeout; the last two reset the bridge.
  // `body` must stay valid until the returned awaitable has completed.
  boost::asio::awaitable<Result<>> notify(const std::string& body);

  // Writes appendLine(body) and returns the next line the child writes,
  // without its line break (an empty line gives an empty reply). Fails with
  // the start failure, or, resetting the bridge, with the write or read
  // failure, "vellix mcp reply line too long", "vellix mcp stopped without
  // response" when the child's output ends first, or "vellix mcp did not
  // answer in time" when no line has come within defaultTimeout of the start
  // of the write. Nothing but the time limit cancels a call once it has its
  // turn. `body` must stay valid until the returned awaitable has completed.
  boost::asio::awaitable<Result<std::string>> call(const std::string& body);

 private:
  struct Attached {
    std::shared_ptr<ChildProcess> process;
    boost::asio::posix::stream_descriptor input;  // our end of the child's stdin
    LineReader output;                            // our end of the child's stdout
  };
  // A semaphore of one: holding its single slot is holding the turn. Used
  // only on the bridge's executor.
  using Turn = boost::asio::experimental::channel<void(boost::system::error_code)>;
  class TurnGuard;

  // notify and call, on the bridge's executor.
  boost::asio::awaitable<Result<>> notifyOnLoop(const std::string& body);
  boost::asio::awaitable<Result<std::string>> callOnLoop(const std::string& body);

  // Waits, without blocking a thread, until no other message is with the
  // child. The turn is held until the guard goes.
  boost::asio::awaitable<TurnGuard> takeTurn();

  // Starts a child unless one is attached. A child that has exited since it
  // was attached is not noticed here but at the next write or read. On a
  // failure nothing is attached. Only with the turn held.
  Result<> ensureStarted();

  // Closes the child's input, kills it and its process group and forgets
  // it; its exit watcher sees its end. Only with the turn held.
  void reset();

  // Writes `line` to `child` and, when `wantsReply`, reads one line back.
  static boost::asio::awaitable<Result<std::string>> writeThenRead(Attached& child,
                                                                   const std::string& line,
                                                                   bool wantsReply);

  // Writes `line` and, when `wantsReply`, reads one line back (empty when
  // `wantsReply` is false), all within defaultTimeout; every failure resets
  // the bridge. `lateMessage` is the failure at the time limit. Only with
  // the turn held and a child attached.
  boost::asio::awaitable<Result<std::string>> exchange(const std::string& line, bool wantsReply,
                                                       const char* lateMessage);

  const Settings& settings_;
  boost::asio::any_io_executor executor_;
  Turn turn_;
  std::optional<Attached> child_;  // touched only with the turn held
};

}  // namespace nv
