// The stdio bridge: the gateway's one long-lived link to the document tool's
// MCP server, a single `vellix mcp` child that reads one JSON-RPC message per
// line on its standard input and answers each request with one line on its
// standard output.
//
// The gateway is the child's one client. Whenever a child starts, the bridge
// sends it an initialize of its own, then notifications/initialized, and
// carries nothing else until both are done; every client's initialize is
// answered from the result it kept. Up to Settings::mcpInflight requests are
// with the child at once, each under an id of the bridge's own (a number
// counted for the life of the service), and with a progress token of its own
// when it had one; the reply and the progress come back with the caller's
// bytes put back in their place and every other byte as the child wrote
// them. Requests beyond that wait in arrival order, at most kMaxWaiting.
//
// A line of the child's that is no reply nor progress of a request in flight
// reaches no client and is logged in short (mcp/stray_log.h), unless it is
// a log message that concerns one caller (attributedCall). A request of the
// child's (sampling/createMessage, elicitation/create, roots/list) that
// concerns one caller who takes it goes to that caller under an id of the
// bridge's own, and the caller's answer back to the child under the
// child's; when the call ends first (answered, cancelled, timed out) or its
// caller goes, the child is answered with an error. Every other request of
// the child's is refused on its standard input, and a child that floods them
// without reading its input is reset. A request that its caller cancels, or
// whose time limit passes, is answered at once and cancelled on the child:
// it gives up its place there at once, since MCP lets the child leave it
// unanswered, but keeps its document locks until the child answers it or
// one further time limit has passed since the cancellation, as the child
// may still be writing. A time-out also sends the child a ping of the
// gateway's own, which is never cancelled: a child that leaves that
// unanswered for a time limit is hung, and is reset. So is one that leaves
// the gateway's initialize unanswered. A reset fails every request with the
// child and starts a fresh child for those that wait.
//
// A child that ends less than StartHold::kSteadyRun after its start holds
// back the next start (mcp/start_hold.h); a message that comes meanwhile is
// failed at once, saying when the next start will be. The bytes of every
// message waiting for the child or on its way to it, and of every reply on
// its way back, are held against one MemoryBudget; a message that would take
// it past its limit is refused as busy.
//
// Everything runs on the bridge's loop; a message sent from another loop
// hops there and its outcome hops back. The child's own life (start,
// standard error, collection) is mcp/child.h.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "admission/admit.h"
#include "base/capped_log.h"
#include "base/deadline.h"
#include "base/memory_budget.h"
#include "base/error.h"
#include "mcp/child.h"
#include "mcp/deadlines.h"
#include "mcp/log_level.h"
#include "json/json_scan.h"
#include "mcp/message.h"
#include "mcp/sessions.h"
#include "mcp/start_hold.h"
#include "mcp/stray_log.h"
#include "settings/settings.h"

namespace nv {

// Takes each line of a call's progress, with the caller's token put back,
// and each log message of the child's attributed to it (attributedCall),
// as the child wrote it, on the bridge's loop, in order and before the
// call completes. Must not block.
using MCPProgressSink = std::function<void(std::string line)>;

// Who may cancel a request: the value of its Mcp-Session-Id header (none
// when it had none) and its id, in a form where equal JSON values are equal
// texts (mcpIdKey).
struct MCPCaller {
  std::optional<std::string> scope;
  std::string idKey;
};

// One request for the child.
struct MCPCall {
  MCPMessage message;  // a screened request with an "id"
  MCPCaller caller;
  MCPProgressSink progress;  // may be empty: progress is then dropped
  // The documents the call may touch, redeemed before it is carried; empty
  // for a call that runs nothing.
  AdmissionTicket admission;
  SteadyTime deadline;  // the arrival plus the time limit
  // The lowest severity of the log messages the caller takes, through
  // `progress`; none when it takes none.
  std::optional<MCPLogSeverity> logFloor;
  // The requests of the child's the caller takes, through `progress`.
  MCPClientCapabilities asks;
};

class stdioMCPBridge {
 public:
  // No child until the first message. `settings` must outlive the bridge;
  // the messages are held against `bytes`, which may be shared. The queue, the child's pipes, the time limits and the
  // children's exit watchers live on `executor`, an event loop run by one
  // thread, which must outlive every message.
  stdioMCPBridge(const Settings& settings, std::shared_ptr<MemoryBudget> bytes,
                 boost::asio::any_io_executor executor);
  stdioMCPBridge(const stdioMCPBridge&) = delete;
  stdioMCPBridge& operator=(const stdioMCPBridge&) = delete;
  // Kills the child with its group. The bridge's readers, timers and
  // callbacks that are still pending end without touching it. On the
  // bridge's loop, with no call in flight.
  ~stdioMCPBridge();

  // Writes appendLine(body) to an initialized child, starting one if none is
  // attached, and waits for no reply. Fails with the start failure, "tool
  // runs are busy" when kMaxWaiting messages wait already, or "vellix mcp did
  // not take the message in time" when no child was ready by `deadline`.
  boost::asio::awaitable<Result<>> notify(std::string body, SteadyTime deadline);

  // The result the child gave the bridge's own initialize, as JSON text,
  // starting a child if none is attached. Fails as notify does.
  boost::asio::awaitable<Result<std::string>> initialize(SteadyTime deadline);

  // The reply to `call`: the child's line with the caller's "id" bytes put
  // back, without its line break. Fails with the admission's failure, "tool runs
  // are busy", "request cancelled", the start failure, "vellix mcp did not
  // answer in time", "vellix mcp reply line too long", or the reason of a
  // reset while it was with the child ("vellix mcp stopped without
  // response", a read failure, "vellix mcp does not read its input",
  // "vellix mcp stopped answering"), or, while the child's start is held
  // back, "vellix mcp keeps failing: ...". Its document locks are let go
  // once the child has answered it; when it was cancelled first, at the
  // latest one time limit after the cancellation; when the child is reset
  // first, once that child has been collected.
  boost::asio::awaitable<Result<std::string>> call(MCPCall call);

  // A client's notifications/cancelled for the request `caller` names: one
  // in the same scope with the same id, or, without a scope, the only such
  // request without one. A request not yet with the child is taken out (one
  // at the gate leaves its queue at once and holds nothing); one with it is
  // cancelled on the child. Either way its caller is answered at once with
  // "request cancelled". One that matches nothing is logged in short. From
  // any loop.
  void cancel(MCPCaller caller);

  // A client's response to a request of the child's that the bridge sent
  // it: `scope` is the sender's (as in MCPCaller), `response` a JSON-RPC
  // response whose "id" the bridge gave that request. Writes it to the child
  // with the child's id in place and gives true, when that request awaits an
  // answer from a caller in that scope; otherwise changes nothing and gives
  // false. From any loop; the outcome comes back on the caller's.
  boost::asio::awaitable<bool> answerChild(std::optional<std::string> scope,
                                           MCPMessage response);

  // The client of `caller`'s request has gone: the child's requests relayed
  // to it are answered with an error. From any loop.
  void callerGone(MCPCaller caller);

  // For an orderly stop, on the bridge's loop: MCP's end of a stdio server.
  // Closes the child's input and waits up to `patience` for it to end; then
  // sends it SIGTERM and waits as long again; then kills it with its group.
  // Nothing when no child is attached. Requests with it fail as at a reset.
  boost::asio::awaitable<void> stopChild(std::chrono::milliseconds patience);

  // What readiness and metrics read of the bridge.
  struct State {
    pid_t childPid = 0;          // the attached child's; 0 when none is
    bool childDeclaredHung = false;  // a child reset as hung has not ended yet
    // A request timed out, and the child has not answered the gateway's
    // ping since; it is reset as hung unless it does within a time limit.
    bool childUnanswering = false;
    // A child ended soon after its start, and the next start waits.
    bool startsHeldBack = false;
    std::size_t withChild = 0;   // requests in a place with the child
    // Cancelled on the child, unanswered, holding their document locks
    // until it answers or their grace ends.
    std::size_t cancelled = 0;
    std::size_t waiting = 0;     // messages waiting for a place or a child
    std::uint64_t bytesHeld = 0;   // of the messages, against the bridge's budget
    std::uint64_t bytesLimit = 0;  // that budget's limit
  };
  // On the bridge's loop.
  State state() const;

  static constexpr std::size_t kMaxWaiting = 1000;
  // What a message holds of the budget besides its line: its entry, its
  // place in the queues and its caller's handler, give or take.
  static constexpr std::size_t kEntryBytes = 512;
  // The most refusals of the child's requests that may wait, unwritten, for
  // the child to read them, and the most bytes they may hold.
  static constexpr std::size_t kRefusalBacklog = 16;
  static constexpr std::size_t kRefusalBacklogBytes = std::size_t{1} << 20;

  // The loop the child's pipes live on: a message sent from it is queued
  // without a hop, and its outcome comes back without one.
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  // kOwnInitialize and kOwnPing are the gateway's own requests, which no
  // caller waits for and which are never cancelled.
  enum class Kind { kCall, kNotification, kInitialize, kOwnInitialize, kOwnSetLevel, kOwnPing };
  enum class Stage {
    kAtGate,     // waiting for its document locks
    kWaiting,    // for a place with the child, or for the child to be ready
    kWithChild,  // written to the child; its reply awaited, in a place of its own
    // Answered, and cancelled on the child: it holds no place, and keeps
    // its document locks until the child answers it or one more time
    // limit has passed.
    kCancelled,
  };
  using Done = boost::asio::any_completion_handler<void(Result<std::string>)>;

  // What a caller hands over.
  struct Message {
    Kind kind = Kind::kCall;
    std::string line;         // for the child, under the bridge's id and token
    std::string callerId;     // the caller's "id" bytes
    std::string callerToken;  // the caller's progress token bytes; empty when none
    MCPCaller caller;
    MCPProgressSink progress;
    std::optional<MCPLogSeverity> logFloor;
    MCPClientCapabilities asks;
  };
  struct Entry {
    // Built whole and only moved: this any_completion_handler's move
    // assignment would wrap the handler in itself.
    Entry(Message message, boost::asio::any_io_executor caller, Done handler);
    Entry(Entry&&) = default;
    Entry& operator=(Entry&&) = delete;

    Message what;
    Stage stage = Stage::kWaiting;
    // Ends its wait at the gate, in kAtGate. The wait's completion shares
    // it: a signal must outlive the operation bound to it.
    std::shared_ptr<boost::asio::cancellation_signal> gateWait;
    Admission held;
    bool locksDocuments = false;      // it takes document locks before it is carried
    std::uint64_t child = 0;          // the number of the child it was written to
    MemoryCharge entryBytes;          // kEntryBytes, for the entry itself
    MemoryCharge lineBytes;           // what.line's, until it goes to the child
    boost::asio::any_io_executor to;  // where `done` runs
    Done done;
    bool answered = false;            // `done` has been called
  };

  struct Attached {
    std::shared_ptr<MCPChild> child;
    std::uint64_t number = 0;  // counts the children started, from 1
    SteadyTime started;
    bool ready = false;        // its initialize has been answered
    std::size_t withIt = 0;    // requests in a place with it (kWithChild)
    // Where in the input each refusal not yet written ends, oldest first.
    std::deque<std::uint64_t> refusalEnds;
  };

  // Queues the message under `id` and completes `token` with its outcome,
  // on the caller's own executor.
  template <class Token>
  auto send(std::uint64_t id, Message message, AdmissionTicket admission, SteadyTime deadline,
            Token&& token);
  void arrive(std::uint64_t id, Entry entry, AdmissionTicket admission, SteadyTime deadline);
  boost::asio::awaitable<void> redeem(std::uint64_t id, AdmissionTicket admission,
                                      SteadyTime deadline);
  // Puts an entry in line for the child, unless too many wait.
  void wait(std::uint64_t id, SteadyTime deadline);
  std::uint64_t nextWaiting(std::deque<std::uint64_t>& queue);

  // Starts a child when messages wait and none is attached, and hands a
  // ready child what it may take now.
  void dispatch();
  // Starts a child and sends it the gateway's initialize.
  Result<> startChild();
  // Writes a request of the gateway's own, `line` under `id`, to the child,
  // with its time limit.
  void sendOwn(std::uint64_t id, Kind kind, std::string line);
  // Hands `line` to the child's input, with the bytes it holds of the budget.
  void queueForChild(std::string line, MemoryCharge held = {});

  // Child `number` has ended: reset once the reader has had a moment for
  // what it wrote before.
  void childEnded(std::uint64_t number);
  // Reads and sorts the lines of child `number` until it ends or is reset.
  boost::asio::awaitable<void> readFrom(std::shared_ptr<MCPChild> child, std::uint64_t number);
  // readFrom, which resets the child as out of memory when an allocation on
  // the way fails (a reply line that no longer fits, say), rather than leave
  // every call with it waiting for its time limit.
  boost::asio::awaitable<void> readOrReset(std::shared_ptr<MCPChild> child, std::uint64_t number);
  void sort(OutputLine read);
  // The id of the request with the child that `idValue` (raw JSON) names; 0
  // when none does.
  std::uint64_t withChild(std::string_view idValue) const;
  // The one request that awaits a reply from the child, when there is
  // exactly one; 0 otherwise.
  std::uint64_t onlyOneAwaited() const;
  void answer(std::uint64_t id, const std::string& line, const ScannedMessage& scanned);
  void keepInitialize(std::uint64_t id, const std::string& line, const ScannedMessage& scanned);
  void relayProgress(const std::string& line, const ScannedMessage& scanned);
  void relayLog(const std::string& line);
  // Relays a request of the child's to the caller it concerns; false when
  // none takes it.
  bool relayChildRequest(const std::string& line, const ScannedMessage& scanned,
                         const std::string& method);
  bool takeAnswer(const std::optional<std::string>& scope, const MCPMessage& response);
  // Answers every request of the child's relayed to the caller of `call`
  // and still unanswered with an error naming `reason`.
  void endChildRequests(std::uint64_t call, std::string_view reason);
  // The call that a message of the child's naming no request concerns: the
  // one request with the child, when it has been alone with it since it
  // was written (no other request written, answered or cancelled
  // meanwhile; a cancelled request still counts as with the child until it
  // is answered or let go); 0 when there is none such.
  std::uint64_t attributedCall() const;
  // How many requests are with the child: calls in a place, cancelled calls
  // not yet answered, and the gateway's own ping.
  std::size_t requestsWithChild() const;
  void refuse(std::string_view id, const std::string& method);
  void skipTooLong(const OutputLine& read);
  // A reply the gateway cannot read within its limits: the request its id
  // names in `line`, when one is found, is answered at once with `failure`,
  // and the child is not held to blame.
  void failUnreadable(std::string_view line, const ScannedMessage& found,
                      const std::string& failure);

  void cancelNow(const MCPCaller& caller);
  // Cancels an answered request on the child: it gives up its place, and
  // keeps its locks until the child answers or one more time limit passes.
  void cancelOnChild(std::uint64_t id, std::string_view reason);
  void expire(std::uint64_t id);
  // Fails every message that waits for a child with `failure`.
  void failWaiting(const Error& failure);
  // Kills the child: every request with it fails with `reason`, and keeps
  // its locks until the child has been collected.
  void reset(const Error& reason);

  // Gives the entry's caller its outcome, once; the entry stays. `held`
  // goes with the outcome until the caller has it.
  void complete(Entry& entry, Result<std::string> outcome, MemoryCharge held = {});
  // Forgets an entry: its place with the child and its locks go.
  void release(std::uint64_t id);

  const Settings& settings_;
  std::shared_ptr<MemoryBudget> bytes_;
  boost::asio::any_io_executor executor_;
  // Everything below is touched only on executor_.
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::atomic<std::uint64_t> lastId_{0};  // the bridge's ids, counted; from any loop
  std::deque<std::uint64_t> waitingCalls_;   // in arrival order; may hold ids let go
  std::deque<std::uint64_t> waitingOthers_;  // notifications and initializes
  std::size_t waiting_ = 0;       // entries in kWaiting
  std::multimap<std::pair<std::optional<std::string>, std::string>, std::uint64_t> byCaller_;
  std::optional<Attached> child_;
  std::uint64_t childrenStarted_ = 0;
  std::uint64_t hungChild_ = 0;   // the number of a child reset as hung, until it ends
  bool stopped_ = false;          // stopChild has begun: no child starts again
  std::string kept_;              // the child's initialize result
  std::uint64_t ownInitialize_ = 0;  // its id while it is with the child
  std::uint64_t ownSetLevel_ = 0;    // likewise
  std::uint64_t ownPing_ = 0;        // likewise
  // A request of the child's, relayed to the caller of `call`.
  struct ChildRequest {
    std::uint64_t call = 0;
    std::string childId;  // its "id" bytes as the child wrote them
  };
  // By the bridge's id it was relayed under; all of the attached child's.
  std::unordered_map<std::uint64_t, ChildRequest> childRequests_;
  // The call written when no other request was with the child, while
  // nothing else has been written, answered or cancelled since; else 0.
  std::uint64_t alone_ = 0;
  std::size_t cancelled_ = 0;        // entries in kCancelled
  Deadlines deadlines_;
  StartHold hold_;
  StrayLog strays_;
  // Shared with the exit watchers, which may outlive the bridge.
  std::shared_ptr<CappedLog> exitLog_ = std::make_shared<CappedLog>("vellix mcp ", "exit lines");
  // Expires with the bridge: what resumes after it checks this first.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

// The form of an "id" or "requestId" value (raw JSON) in which equal JSON
// values are equal texts: texts decoded, numbers by value (1, 1.0 and 1e0
// agree; 1 and "1" do not); empty for any other kind.
std::string mcpIdKey(std::string_view value);

// The line (line feed included) that answers a request of the child's own:
// {"error":{"code":-32601,"message":"method not supported by this gateway:
// METHOD"},"id":ID,"jsonrpc":"2.0"}, ID as the child wrote it (a text or a
// number), or null for any other kind.
std::string refuseChildRequest(std::string_view id, std::string_view method);

// The same with another code and message.
std::string childRequestError(std::string_view id, int code, std::string_view message);

}  // namespace nv
