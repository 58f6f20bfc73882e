// The stdio bridge: the service's one long-lived link to the document tool's
// MCP server, a single `vellix mcp` child that reads one JSON-RPC message per
// line on its standard input and answers each request with one line on its
// standard output.
//
// The child is started on first use and shared by every client. Exactly one
// message is on its way to the child at any time. A call reads lines until
// the reply to its own request (mcp/pairing.h): a line that is no reply to
// it, or is the progress of a caller that cannot take progress, reaches no
// client and is logged in short (mcp/stray_log.h); the child's own requests
// are refused on its standard input, and a child that floods them without
// reading its input is reset. Any failure on the pipes, and a reply that does
// not come within the time limit, kills and forgets the child; the next
// message starts a fresh one.
//
// Messages wait in a queue on the bridge's loop and are carried in the order
// they reach it. A message sent from that loop costs no hop between threads;
// one from another loop hops there and its outcome hops back.
//
// The child's own life (start, standard error, collection) is mcp/child.h;
// the bridge only carries messages over its pipes.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "admission/run_gate.h"
#include "mcp/child.h"
#include "mcp/deadlines.h"
#include "mcp/pairing.h"
#include "mcp/stray_log.h"
#include "settings/settings.h"

namespace nv {

// Takes each line of a call's progress (mcp/pairing.h), as the child wrote
// it, on the bridge's loop, in order and before the call completes. Must not
// block.
using MCPProgressSink = std::function<void(std::string line)>;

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

  // Writes appendLine(body) and returns the reply to it: the first line the
  // child writes that classifyChildLine(line, key) takes for the reply,
  // without its line break, as the child wrote it. Lines of the request's
  // progress go to `progress`, or are dropped like the rest when it is
  // empty; the child's requests are answered with refuseChildRequest; every
  // other line is logged and dropped. Fails with
  // the start failure, or, resetting the bridge, with the write or read
  // failure, "vellix mcp reply line too long", "vellix mcp stopped without
  // response" when the child's output ends first, "vellix mcp does not read
  // its input" when more than kRefusalBacklog refusals wait for the child to
  // read them, or "vellix mcp did not answer in time" when no reply has come
  // within defaultTimeout of the start of the write. Nothing but the time
  // limit cancels a message once it is queued. The body is copied at once.
  // `held` (the message's document locks) is let go once the reply has come
  // back, or, when the message fails after it has reached a child, once that
  // child has been collected.
  boost::asio::awaitable<Result<std::string>> call(const std::string& body, MCPRequestKey key,
                                                   MCPProgressSink progress = {},
                                                   Admission held = {});

  // The most refusals of the child's requests that may wait, unwritten, for
  // the child to read its input, and the most bytes they may hold.
  static constexpr std::size_t kRefusalBacklog = 16;
  static constexpr std::size_t kRefusalBacklogBytes = std::size_t{1} << 20;

  // The loop the child's pipes live on: a message sent from it is queued
  // without a hop, and its outcome comes back without one.
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  struct Attached {
    std::unique_ptr<MCPChild> child;
    // Where in the input each refusal not yet written ends, oldest first.
    std::deque<std::uint64_t> refusalEnds;
  };
  // What a message takes to the child and what it waits for.
  struct Outgoing {
    std::string line;  // appendLine(body)
    bool wantsReply = false;
    MCPRequestKey key;         // calls only
    MCPProgressSink progress;  // calls only; may be empty
    Admission held;            // calls only: the message's document locks
  };
  // A message waiting for the child or with it, and whom to tell.
  struct Message {
    // Built whole and only moved: this any_completion_handler's move
    // assignment would wrap the handler in itself.
    Message(Outgoing outgoing, boost::asio::any_io_executor to,
            boost::asio::any_completion_handler<void(Result<std::string>)> handler)
        : out(std::move(outgoing)), caller(std::move(to)), done(std::move(handler)) {}
    Message(Message&&) = default;
    Message& operator=(Message&&) = delete;

    Outgoing out;
    boost::asio::any_io_executor caller;  // where `done` runs
    boost::asio::any_completion_handler<void(Result<std::string>)> done;
    bool offered = false;   // its time limit runs and it is queued for the child
    std::uint64_t end = 0;  // once offered: the input's mark past its line
  };

  // Queues `outgoing` and completes `token` with its outcome, on the
  // caller's own executor.
  template <class Token>
  auto send(Outgoing outgoing, Token&& token);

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

  // Starts `message`'s time limit and queues its line for the child, which
  // writes as much as the pipe takes without waiting, unless that has been
  // done. Only from the carrier, with a child attached and no other message
  // with it.
  void offer(Message& message);

  // Offers `message`, waits until its line is written and, when it wants
  // one, reads its reply (empty otherwise), under the time limit; every
  // failure resets the bridge. Only from the carrier, with a child attached.
  boost::asio::awaitable<Result<std::string>> exchange(Message& message);

  // Waits until `message`'s line is written to `child` and, when it wants
  // one, reads lines until its reply.
  boost::asio::awaitable<Result<std::string>> writeThenRead(Attached& child, Message& message);

  // Deals with a line of `child` that is no reply to `message`: progress to
  // the caller, a refusal for a request, a log line for the rest. Fails when
  // the child lets refusals pile up.
  Result<> divert(Attached& child, Message& message, std::string line, ChildLine sorted);

  // The message with the child ran out of time: closes the child's pipes,
  // so that its wait ends, and sets timedOut_.
  void expire(std::uint64_t message);

  const Settings& settings_;
  boost::asio::any_io_executor executor_;
  std::deque<Message> queue_;  // touched only on executor_
  bool carrying_ = false;      // the carrier runs
  std::optional<Attached> child_;
  // The time limit of the message with the child, counted from the start
  // of its write; the messages are numbered in the order they are offered.
  Deadlines deadlines_;
  std::uint64_t offered_ = 0;
  bool timedOut_ = false;
  StrayLog strays_;
};

}  // namespace nv
