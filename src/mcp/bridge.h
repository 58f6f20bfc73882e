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
// Messages wait in a queue on the bridge's loop and are carried in the order
// they reach it. A message sent from that loop costs no hop between threads;
// one from another loop hops there and its outcome hops back.
//
// Every child is collected once it has ended and the bridge has let go of
// it, and unless it exited with status 0 one log line gives its end and the
// tail of its standard error. Once it has ended, the bridge lets go of that
// pipe even while a process the child started still holds the other end.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "mcp/lines.h"
#include "runner/launch.h"
#include "runner/run_gate.h"
#include "settings/settings.h"

namespace nv {

class stdioMCPBridge {
 public:
  // No child until the first message. `settings` must outlive the bridge;
  // the queue, the child's pipes, the time limit and the children's exit
  // watchers live on `executor`, an event loop run by one thread, which must
  // outlive every message.
  stdioMCPBridge(const Settings& settings, boost::asio::any_io_executor executor);
  stdioMCPBridge(const stdioMCPBridge&) = delete;
  stdioMCPBridge& operator=(const stdioMCPBridge&) = delete;

  // Writes appendLine(body) to the child and reads nothing back. Fails with
  // the start failure, the write failure, or when the child has not taken
  // the line within defaultTimeout; the last two reset the bridge. The body
  // is copied at once.
  boost::asio::awaitable<Result<>> notify(const std::string& body);

  // Writes appendLine(body) and returns the next line the child writes,
  // without its line break (an empty line gives an empty reply). Fails with
  // the start failure, or, resetting the bridge, with the write or read
  // failure, "vellix mcp reply line too long", "vellix mcp stopped without
  // response" when the child's output ends first, or "vellix mcp did not
  // answer in time" when no line has come within defaultTimeout of the start
  // of the write. Nothing but the time limit cancels a message once it is
  // queued. The body is copied at once. `held` (the message's document locks)
  // is let go once the reply has come back, or, when the message fails
  // after it has reached a child, once that child has been collected.
  boost::asio::awaitable<Result<std::string>> call(const std::string& body, Admission held = {});

  // The loop the child's pipes live on: a message sent from it is queued
  // without a hop, and its outcome comes back without one.
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  // What failed messages held; the child's exit watcher lets go of it once
  // the child has been collected.
  using HeldUntilCollected = std::shared_ptr<std::vector<Admission>>;
  struct Attached {
    std::shared_ptr<ChildProcess> process;
    HeldUntilCollected heldUntilCollected;
    boost::asio::posix::stream_descriptor input;  // our end of the child's stdin
    LineReader output;                            // our end of the child's stdout
  };
  // A message waiting for the child or with it, and whom to tell.
  struct Message {
    std::string line;  // appendLine(body)
    bool wantsReply;
    boost::asio::any_io_executor caller;  // where `done` runs
    boost::asio::any_completion_handler<void(Result<std::string>)> done;
    bool offered = false;     // its time limit runs and writing has begun
    std::size_t written = 0;  // bytes of `line` the child has been given
    Admission held;
  };

  // Queues `line` and completes `token` with its outcome, on the caller's
  // own executor.
  template <class Token>
  auto send(std::string line, bool wantsReply, Admission held, Token&& token);

  // Queues a message, on the bridge's executor, and starts the carrier if
  // it is not running.
  void enqueue(Message message);

  // Carries the queued messages to the child one at a time, in order, until
  // none is left. The next message is written as soon as a reply has come,
  // before the caller of that reply hears of it.
  boost::asio::awaitable<void> carry();

  // Gives `message`'s caller its outcome: at once when the caller is on the
  // bridge's loop, else posted to the caller's.
  void complete(Message& message, Result<std::string> outcome);

  // Starts a child unless one is attached. A child that has exited since it
  // was attached is not noticed here but at the next write or read. On a
  // failure nothing is attached. Only from the carrier.
  Result<> ensureStarted();

  // Closes the child's input, kills it and its process group and forgets
  // it; its exit watcher sees its end. Only from the carrier.
  void reset();

  // Starts `message`'s time limit and writes as much of its line as the
  // pipe takes without waiting, unless that has been done. Only from the
  // carrier, with a child attached and no other message with it.
  void offer(Message& message);

  // Offers `message`, writes the rest of its line and, when it wants one,
  // reads a line back (empty otherwise), under the time limit; every
  // failure resets the bridge. Only from the carrier, with a child attached.
  boost::asio::awaitable<Result<std::string>> exchange(Message& message);

  // Writes the rest of `message`'s line to `child` and, when it wants one,
  // reads a line back.
  static boost::asio::awaitable<Result<std::string>> writeThenRead(Attached& child,
                                                                   const Message& message);

  // The time limit of the message with the child: one timer for the
  // bridge, armed when a message starts and none is armed, and when it
  // expires moved on to the deadline of the message then with the child.
  // So a timer is set about once per time limit, not once per message. On
  // expiry it closes the child's pipes and sets timedOut_.
  void watch();

  const Settings& settings_;
  boost::asio::any_io_executor executor_;
  std::deque<Message> queue_;  // touched only on executor_
  bool carrying_ = false;      // the carrier runs
  std::optional<Attached> child_;
  // The time limit: when the message with the child (if any) started, and
  // whether it ran out.
  boost::asio::steady_timer deadline_;
  bool deadlineArmed_ = false;
  bool messageOut_ = false;
  std::chrono::steady_clock::time_point sentAt_;
  bool timedOut_ = false;
};

}  // namespace nv
