/*
 * Carries the messages of many callers over the input and output of one child process. Each
 * message becomes an Entry under a number from lastId_; a call goes to the child under that
 * number, and its reply gets the caller's own id back. Messages pass through send, arrive, wait
 * and dispatch, which starts a child when none is attached; lines from the child pass through
 * readFrom and sort to answer or a relay. send, answerChild, cancel and callerGone hop to
 * executor_ before they touch this state. complete answers a caller at most once and release takes
 * the entry out; they are apart because a cancelled call is answered at once but stays until the
 * child is done with it.
 */
#include "mcp/bridge.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <new>
#include <utility>

#include "base/log.h"
#include "base/memory_budget.h"
#include "json/json_out.h"
#include "metrics/metrics.h"
#include "mcp/advertise.h"
#include "mcp/lines.h"

namespace nv {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// kNotTaken is for notifications, which wait to be queued and not for an answer; a call that runs
// out of time gets kTimedOut.
constexpr const char* kTimedOut = "vellix mcp did not answer in time";
constexpr const char* kNotTaken = "vellix mcp did not take the message in time";
constexpr const char* kHung = "vellix mcp stopped answering";
constexpr const char* kStopping = "the service is stopping";

// JSON-RPC's internal error: what the child is told when its request to a
// client can get no answer.
constexpr int kNoAnswerCode = -32603;

// How long the reader has, after the child itself has ended, to take what
// it wrote before.
constexpr std::chrono::milliseconds kEndGrace{100};

// The protocol the gateway speaks with its child, whatever its clients ask.
constexpr std::string_view kProtocolVersion = "2025-06-18";

// Compares the contexts by address, because two executors of one io_context can differ as objects,
// for example in their properties.
bool sameContext(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

// A JSON number as digits × 10^exponent, the digits without leading or
// trailing zeros, so that equal values have equal forms; zero has no digits
// and no sign. Exponents beyond ±10^15 saturate: no id is written that way
// in earnest.
struct DecimalValue {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
};

// Expects a JSON number and does not check the grammar. "-12.50e3" collects the digits 1250 with
// exponent -2 + 3 = 1; dropping the trailing zero leaves 125 with exponent 2, the same form that
// "-12500" gets.
DecimalValue decimalValue(std::string_view text) {
  constexpr std::int64_t kExponentLimit = 1'000'000'000'000'000;
  DecimalValue value;
  std::size_t at = 0;
  const auto isDigit = [&] { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  if (at < text.size() && text[at] == '-') {
    value.negative = true;
    ++at;
  }
  for (; isDigit(); ++at) value.digits += text[at];
  if (at < text.size() && text[at] == '.') {
    for (++at; isDigit(); ++at) {
      value.digits += text[at];
      --value.exponent;
    }
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    const bool negativeExponent = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    std::int64_t written = 0;
    // Capping at each digit keeps `written` at 10^15 or less, so that the next multiplication by
    // ten stays far inside 64 bits however long the exponent is.
    for (; isDigit(); ++at) written = std::min(kExponentLimit, written * 10 + (text[at] - '0'));
    value.exponent += negativeExponent ? -written : written;
  }
  const std::size_t first = value.digits.find_first_not_of('0');
  // All digits are zeros, or there are none: the default value drops sign and exponent, so that 0,
  // -0 and 0.00e7 come out equal.
  if (first == std::string::npos) return DecimalValue{};
  value.digits.erase(0, first);
  const std::size_t last = value.digits.find_last_not_of('0');
  // Trailing zeros move into the exponent: in "100" the last other digit is at 0, so 3 - 0 - 1 = 2
  // is added.
  value.exponent += static_cast<std::int64_t>(value.digits.size() - last - 1);
  value.digits.erase(last + 1);
  return value;
}

// The bridge's id that a reply's "id" (raw JSON) names, in any spelling of
// the number; 0 when it names none.
std::uint64_t bridgeIdOf(std::string_view value) {
  // A quoted number is no match: the bridge writes its ids as numbers.
  if (kindOfValue(value) != JsonValueKind::kNumber) return 0;
  const DecimalValue decimal = decimalValue(value);
  // A negative exponent left after trimming means a fraction: 7.0 becomes digit 7 with exponent 0
  // and passes, 7.5 becomes 75 with exponent -1 and does not. Digits plus exponent give the
  // decimal length, and a number of 19 digits is below 2^64, so the loops below cannot overflow.
  if (decimal.negative || decimal.exponent < 0 ||
      decimal.digits.size() + static_cast<std::size_t>(decimal.exponent) > 19) {
    return 0;
  }
  std::uint64_t id = 0;
  for (char digit : decimal.digits) id = id * 10 + static_cast<std::uint64_t>(digit - '0');
  for (std::int64_t i = 0; i < decimal.exponent; ++i) id *= 10;
  return id;
}

// A missing span and a value that is no string both read as "", which matches none of the method
// names sort looks for.
std::string textOf(std::string_view line, const std::optional<JsonSpan>& span) {
  if (!span) return "";
  return decodeJsonString(span->in(line)).value_or("");
}

// One line is one message to the child, hence the newline at the end. The version is pasted in
// without escaping, so it must hold no quote or backslash.
std::string ownInitializeLine(std::uint64_t id) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"initialize","params":{"protocolVersion":")";
  line += kProtocolVersion;
  line += R"(","capabilities":{},"clientInfo":{"name":"nubora-vellix","version":")";
  line += NV_SERVICE_VERSION;
  line += "\"}}}\n";
  return line;
}

std::string setLevelLine(std::uint64_t id) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"logging/setLevel","params":{"level":")";
  line += kLowestMCPLogLevel;
  line += "\"}}\n";
  return line;
}

std::string pingLine(std::uint64_t id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n";
}

// `id` is the bridge's number, the one the child knows the request by, not the caller's.
std::string cancelledLine(std::uint64_t id, std::string_view reason) {
  std::string line = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                     std::to_string(id) + R"(,"reason":)";
  appendJsonString(line, reason);
  line += "}}\n";
  return line;
}

// `line` with the spans of its id and token (if any) replaced.
std::string withOwnIds(std::string_view line, JsonSpan id, std::string_view newId,
                       const std::optional<JsonSpan>& token, std::string_view newToken) {
  if (!token) return splice(line, id, newId);
  // The later span is replaced first, since a replacement of another length shifts what follows
  // it. With the id at 6 and the token at 50, putting three bytes for the id's one would move the
  // token to 52 and make its span wrong.
  const bool idFirst = id.at < token->at;
  const JsonSpan later = idFirst ? *token : id;
  const JsonSpan earlier = idFirst ? id : *token;
  std::string out = splice(line, later, idFirst ? newToken : newId);
  return splice(out, earlier, idFirst ? newId : newToken);
}

}  // namespace

// The prefix keeps the string "1" and the number 1 apart, while spellings of one number share a
// key: 1, 1.0 and 10e-1 all give "n1e0". Other kinds give the empty key, under which arrive lists
// no call.
std::string mcpIdKey(std::string_view value) {
  switch (kindOfValue(value)) {
    case JsonValueKind::kString:
      return "s" + decodeJsonString(value).value_or("");
    case JsonValueKind::kNumber: {
      const DecimalValue decimal = decimalValue(value);
      return std::string("n") + (decimal.negative ? "-" : "") + decimal.digits + "e" +
             std::to_string(decimal.exponent);
    }
    default:
      return "";
  }
}

// -32601 is JSON-RPC's code for a method that is not found.
std::string refuseChildRequest(std::string_view id, std::string_view method) {
  return childRequestError(id, -32601, "method not supported by this gateway: " + std::string(method));
}

std::string childRequestError(std::string_view id, int code, std::string_view message) {
  std::string answer = R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)";
  appendJsonString(answer, message);
  answer += R"(},"id":)";
  const JsonValueKind kind = kindOfValue(id);
  // An id is pasted in as the child spelled it, so that the child can match it; any other kind of
  // value is answered with null.
  answer += kind == JsonValueKind::kString || kind == JsonValueKind::kNumber ? id : "null";
  answer += ",\"jsonrpc\":\"2.0\"}\n";
  return answer;
}

stdioMCPBridge::Entry::Entry(Message message, asio::any_io_executor caller, Done handler)
    : what(std::move(message)), to(std::move(caller)), done(std::move(handler)) {}

// The deadline callback holds `this`, so the bridge must stay where it was built. deadlines_ is
// made from the member executor_, which therefore has to be declared before it.
stdioMCPBridge::stdioMCPBridge(const Settings& settings, std::shared_ptr<MemoryBudget> bytes,
                               asio::any_io_executor executor)
    : settings_(settings),
      bytes_(std::move(bytes)),
      executor_(std::move(executor)),
      deadlines_(executor_, [this](std::uint64_t id) { expire(id); }) {}

// The reader, the admission wait and the grace timer may outlive the bridge; they hold weak
// pointers to alive_ and stop when it has expired.
stdioMCPBridge::~stdioMCPBridge() {
  if (child_) child_->child->kill();
}

// A message from the bridge's own loop is queued at once; one from another
// loop hops there first.
template <class Token>
auto stdioMCPBridge::send(std::uint64_t id, Message message, AdmissionTicket admission,
                          SteadyTime deadline, Token&& token) {
  return asio::async_initiate<Token, void(Result<std::string>)>(
      [this](auto handler, std::uint64_t key, Message what, AdmissionTicket locks,
             SteadyTime until) {
        // Taken before the handler is moved away: complete posts the outcome here, so that the
        // caller resumes on its own loop.
        asio::any_io_executor caller = asio::get_associated_executor(handler, executor_);
        Entry entry(std::move(what), caller, Done(std::move(handler)));
        // arrive may fail the entry while the caller is still starting its wait; that works
        // because complete posts the handler and does not call it.
        if (sameContext(caller, executor_)) {
          arrive(key, std::move(entry), std::move(locks), until);
        } else {
          asio::post(executor_, [this, key, entry = std::move(entry), locks = std::move(locks),
                                 until]() mutable {
            arrive(key, std::move(entry), std::move(locks), until);
          });
        }
      },
      token, id, std::move(message), std::move(admission), deadline);
}

// Done once dispatch has queued the line, with no word on whether the child has read it. An error
// means that the line was not queued. The number serves just as the entry's key and is not
// written.
awaitable<Result<>> stdioMCPBridge::notify(std::string body, SteadyTime deadline) {
  // Named, not a temporary of the co_await: g++ 12 mishandles such
  // temporaries that own memory.
  Message message{Kind::kNotification, appendLine(body), {}, {}, {}, {}, {}, {}};
  auto sent = co_await send(++lastId_, std::move(message), {}, deadline, asio::use_awaitable);
  if (!sent) co_return sent.error();
  co_return Result<>{};
}

// Sends the child nothing of the client's: the entry waits until a child is ready, starting one if
// need be, and dispatch answers it with the kept result.
awaitable<Result<std::string>> stdioMCPBridge::initialize(SteadyTime deadline) {
  Message message{Kind::kInitialize, {}, {}, {}, {}, {}, {}, {}};
  co_return co_await send(++lastId_, std::move(message), {}, deadline, asio::use_awaitable);
}

// The message must have an id, as the span is dereferenced unchecked. Id and token are kept as raw
// JSON, so that they go back byte for byte: a call with id "a1" may go out as 57, and its reply
// returns with "a1", quotes included.
awaitable<Result<std::string>> stdioMCPBridge::call(MCPCall call) {
  const std::uint64_t id = ++lastId_;
  // A view into call.message, so what is needed from it must be copied out before that is emptied
  // below.
  const std::string_view line = call.message.line;
  const JsonSpan idSpan = *call.message.spans.id;
  const std::optional<JsonSpan> token = call.message.progressToken();
  // The bridge's id serves as the token too: unique among requests in flight.
  const std::string own = std::to_string(id);
  Message message{Kind::kCall,
                  withOwnIds(line, idSpan, own, token, own),
                  std::string(idSpan.in(line)),
                  token ? std::string(token->in(line)) : std::string(),
                  std::move(call.caller),
                  std::move(call.progress),
                  call.logFloor,
                  call.asks};
  // While it waits, the message is held once: as it goes to the child.
  call.message = MCPMessage{};
  co_return co_await send(id, std::move(message), std::move(call.admission), call.deadline,
                          asio::use_awaitable);
}

void stdioMCPBridge::arrive(std::uint64_t id, Entry entry, AdmissionTicket admission,
                            SteadyTime deadline) {
  // Two charges, as they end at different times: the line's goes with the line to the child's
  // input, the entry's stays as long as the entry. On failure the entry is in no table yet, so
  // complete is enough and release has nothing to undo.
  entry.entryBytes = MemoryCharge(*bytes_);
  entry.lineBytes = MemoryCharge(*bytes_);
  if (!entry.entryBytes.grow(kEntryBytes) || !entry.lineBytes.grow(entry.what.line.size())) {
    complete(entry, fail(ErrorKind::busy, "tool runs are busy"));
    return;
  }
  // Noted now because the ticket is used up below; expire needs it later to tell whether locks are
  // being let go.
  entry.locksDocuments = !admission.empty();
  Entry& added = entries_.emplace(id, std::move(entry)).first->second;
  // One key may stand for several calls, so release has to pick out its own among them.
  if (added.what.kind == Kind::kCall && !added.what.caller.idKey.empty()) {
    byCaller_.emplace(std::make_pair(added.what.caller.scope, added.what.caller.idKey), id);
  }
  // Most calls find their documents free: no coroutine waits for them.
  if (auto admitted = admission.tryRedeem()) {
    // The admission is decided here, with the locks or with an error; an empty tryRedeem means
    // that it has to be waited for.
    if (!*admitted) {
      complete(added, admitted->error());
      release(id);
      return;
    }
    added.held = std::move(**admitted);
    wait(id, deadline);
    return;
  }
  added.stage = Stage::kAtGate;
  // Shared with the completion handler below, because cancelNow erases the entry while the
  // coroutine may still be unwinding from the signal. No deadline is set in the bridge for this
  // stage; wait sets it once the locks are held.
  added.gateWait = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(executor_, redeem(id, std::move(admission), deadline),
                 asio::bind_cancellation_slot(
                     added.gateWait->slot(), [signal = added.gateWait](std::exception_ptr fault) {
                       LogFault{"vellix mcp admission"}(fault);
                     }));
}

awaitable<void> stdioMCPBridge::redeem(std::uint64_t id, AdmissionTicket admission,
                                       SteadyTime deadline) {
  // A cancellation is the admission's failure like any other, never a throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Copied before the wait, since the bridge may be gone after it and alive_ could then not be
  // read.
  const std::weak_ptr<const bool> alive = alive_;
  auto admitted = co_await admission.redeem();
  if (alive.expired()) co_return;
  // Taken out meanwhile: what was admitted is let go here.
  const auto found = entries_.find(id);
  if (found == entries_.end()) co_return;
  if (!admitted) {
    complete(found->second, admitted.error());
    release(id);
    co_return;
  }
  found->second.held = std::move(*admitted);
  wait(id, deadline);
}

// Takes an entry whose admission is settled. waiting_ counts entries in stage kWaiting, not queue
// lengths, since the queues may still hold ids of entries that have left. A refusal here releases
// the entry together with the locks it was just given.
void stdioMCPBridge::wait(std::uint64_t id, SteadyTime deadline) {
  Entry& entry = entries_.at(id);
  if (waiting_ >= kMaxWaiting) {
    complete(entry, fail(ErrorKind::busy, "tool runs are busy"));
    release(id);
    return;
  }
  entry.stage = Stage::kWaiting;
  ++waiting_;
  (entry.what.kind == Kind::kCall ? waitingCalls_ : waitingOthers_).push_back(id);
  // Set before dispatch, which may answer and release the entry at once; `entry` must not be used
  // after that call.
  deadlines_.set(id, deadline);
  dispatch();
}

// Takes the next id from `queue` that still waits, and counts it out.
std::uint64_t stdioMCPBridge::nextWaiting(std::deque<std::uint64_t>& queue) {
  while (!queue.empty()) {
    const std::uint64_t id = queue.front();
    queue.pop_front();
    const auto found = entries_.find(id);
    // Entries cancelled or expired while waiting leave their ids behind in the queue. They were
    // counted out then, so they are skipped without touching waiting_. The id returned is counted
    // out but its stage is unchanged: the caller must send it or release it.
    if (found != entries_.end() && found->second.stage == Stage::kWaiting) {
      --waiting_;
      return id;
    }
  }
  return 0;
}

// Moves on whatever can move, and is called again after each event that may free a place or make
// the child ready. Without a child it starts one or fails all that waits; with one that is still
// starting it does nothing, and the end of the handshake calls it again.
void stdioMCPBridge::dispatch() {
  if (waiting_ == 0) return;
  if (!child_) {
    if (stopped_) {
      failWaiting(fail(ErrorKind::unavailable, kStopping));
      return;
    }
    // A message never waits out the hold: it is told when the next start is.
    const SteadyTime now = std::chrono::steady_clock::now();
    if (hold_.heldUntil(now)) {
      metrics::bump(metrics::counters().mcpChildHoldBacks);
      failWaiting(fail(ErrorKind::toolFailure, hold_.heldMessage(now)));
    } else if (auto started = startChild(); !started) {
      failWaiting(started.error());
    }
    return;
  }
  if (!child_->ready) return;
  // Notifications and initializes await no reply from the child, so they take none of the
  // mcpInflight places and go before the calls. kept_ is filled by now, as keepInitialize stores
  // it before the child counts as ready.
  while (const std::uint64_t id = nextWaiting(waitingOthers_)) {
    Entry& entry = entries_.at(id);
    if (entry.what.kind == Kind::kNotification) {
      queueForChild(std::move(entry.what.line), std::move(entry.lineBytes));
      complete(entry, std::string());
    } else {
      complete(entry, kept_);
    }
    release(id);
  }
  while (child_->withIt < settings_.mcpInflight) {
    const std::uint64_t id = nextWaiting(waitingCalls_);
    if (id == 0) break;
    Entry& entry = entries_.at(id);
    // Decided before withIt counts this call, or the number would never be 0. Sending a second
    // call clears alone_ for the first as well.
    alone_ = requestsWithChild() == 0 ? id : 0;
    entry.stage = Stage::kWithChild;
    entry.child = child_->number;
    ++child_->withIt;
    // The line's bytes go with it to the child's input, and come back to
    // the budget once written.
    queueForChild(std::move(entry.what.line), std::move(entry.lineBytes));
  }
}

// Needs an attached child, as child_ is dereferenced unchecked. The bridge's own lines come
// without a charge.
void stdioMCPBridge::queueForChild(std::string line, MemoryCharge held) {
  ChildInput& input = *child_->child->input();
  input.queue(std::move(line), std::move(held));
  input.drainInBackground();
}

Result<> stdioMCPBridge::startChild() {
  // Child numbers are not reused, so that late callbacks, reads and entries of an earlier child
  // can be told from those of the present one.
  const std::uint64_t number = ++childrenStarted_;
  exitLog_->settle();
  auto started = MCPChild::start(
      settings_, executor_,
      [this, alive = std::weak_ptr(alive_), number] {
        if (!alive.expired()) childEnded(number);
      },
      exitLog_);
  if (!started) return started.error();
  metrics::bump(metrics::counters().mcpChildStarts);
  child_.emplace(
      Attached{std::move(*started), number, std::chrono::steady_clock::now(), false, 0, {}});
  // The reader gets its own shared pointer, which keeps the child object alive while a read is
  // pending even after reset has let go of child_.
  asio::co_spawn(executor_, readOrReset(child_->child, child_->number),
                 LogFault{"vellix mcp reader"});

  // The child hears from the gateway first, as from any client.
  ownInitialize_ = ++lastId_;
  sendOwn(ownInitialize_, Kind::kOwnInitialize, ownInitializeLine(ownInitialize_));
  return {};
}

// Gives a request of the bridge's own an entry, so that its reply is paired and its deadline runs
// like a call's. It is not counted in withIt, and release therefore takes nothing off for it.
void stdioMCPBridge::sendOwn(std::uint64_t id, Kind kind, std::string line) {
  Entry own(Message{kind, {}, {}, {}, {}, {}, {}, {}}, executor_, Done());
  alone_ = 0;
  // Nobody waits for it and its Done is empty: marked as answered, it passes through complete
  // without a call to that.
  own.answered = true;
  own.stage = Stage::kWithChild;
  own.child = child_->number;
  queueForChild(std::move(line));
  entries_.emplace(id, std::move(own));
  deadlines_.set(id, deadlineAfter(std::chrono::steady_clock::now(), settings_.defaultTimeout));
}

// Running out of memory on a line costs the present child and its requests, not the service: reset
// fails them, and what waits may get a new child. Other exceptions go on to LogFault.
awaitable<void> stdioMCPBridge::readOrReset(std::shared_ptr<MCPChild> child,
                                            std::uint64_t number) {
  const std::weak_ptr<const bool> alive = alive_;
  try {
    co_await readFrom(std::move(child), number);
  } catch (const std::bad_alloc&) {
    if (alive.expired() || !child_ || child_->number != number) co_return;
    logLine("vellix mcp: " + std::string(kOutOfMemory) + " reading the child's output; it is reset");
    reset(fail(ErrorKind::internal, std::string(kOutOfMemory)));
  }
}

awaitable<void> stdioMCPBridge::readFrom(std::shared_ptr<MCPChild> child, std::uint64_t number) {
  const std::weak_ptr<const bool> alive = alive_;
  for (;;) {
    auto read = co_await child->output().readLine();
    // Checked after each wait: a line of a replaced child must not be sorted against the requests
    // of the new one.
    if (alive.expired() || !child_ || child_->number != number) co_return;
    if (!read) {
      reset(read.error());
      co_return;
    }
    // An empty result without an error is the end of the child's output.
    if (!*read) {
      reset(fail(ErrorKind::toolFailure, "vellix mcp stopped without response"));
      co_return;
    }
    // sort may reset the child; the local pointer keeps the next read valid, and the check after
    // it ends the loop.
    sort(std::move(**read));
    strays_.settle();
  }
}

void stdioMCPBridge::childEnded(std::uint64_t number) {
  metrics::bump(metrics::counters().mcpChildEnds);
  // Cleared when the process has really ended, so state() goes on reporting a hung child after
  // reset has detached it.
  if (number == hungChild_) hungChild_ = 0;
  // What the child wrote before it ended is in the pipe already: the reader
  // takes it first. A process it left behind may hold the pipe open, so the
  // end of its output may never come.
  auto grace = std::make_shared<asio::steady_timer>(executor_, kEndGrace);
  // The handler holds the timer, which would otherwise be destroyed on return and cut the wait
  // short. If the reader meets the end of the output first, it resets the child and the number no
  // longer matches.
  grace->async_wait([this, alive = std::weak_ptr(alive_), grace, number](boost::system::error_code) {
    if (alive.expired()) return;
    if (child_ && child_->number == number)
      reset(fail(ErrorKind::toolFailure, "vellix mcp stopped without response"));
  });
}

void stdioMCPBridge::sort(OutputLine read) {
  if (read.cut) {
    skipTooLong(read);
    return;
  }
  const std::string& line = read.text;
  const ScannedMessage scanned = scanMessage(line);
  // Asked before `valid`, which is false here too: the spans of a line nested too deep are
  // complete, so its caller can be told at once and need not wait for the deadline.
  if (scanned.tooDeep) {
    strays_.note("skipped a line nested deeper than " + std::to_string(kMaxJsonDepth) +
                 " levels (" + std::to_string(line.size()) + " bytes)");
    failUnreadable(line, scanned,
                   "vellix mcp reply nested deeper than " + std::to_string(kMaxJsonDepth) +
                       " levels, the most the gateway reads");
    return;
  }
  if (!scanned.valid) {
    metrics::countDroppedLine(metrics::DroppedLine::invalid);
    strays_.note("dropped a line that is no JSON object (" + std::to_string(line.size()) +
                 " bytes)");
    return;
  }
  // Looked at before the reply case, because the id beside a method is the child's own and may by
  // chance equal a number of the bridge's.
  if (scanned.method) {
    const std::string method = textOf(line, scanned.method);
    if (scanned.id) {
      // A request that cannot be relayed is refused, so that the child does not wait for an answer
      // in vain.
      if (!relayChildRequest(line, scanned, method)) refuse(scanned.id->in(line), method);
    } else if (method == "notifications/progress" && scanned.progressToken) {
      relayProgress(line, scanned);
    } else if (method == "notifications/message") {
      relayLog(line);
    } else {
      metrics::countDroppedLine(metrics::DroppedLine::notification);
      strays_.note("dropped the notification " + loggedMethod(method));
    }
    return;
  }
  if (!scanned.id || !(scanned.result || scanned.error)) {
    metrics::countDroppedLine(metrics::DroppedLine::notMessage);
    strays_.note("dropped an object that is neither a message nor a reply (" +
                 std::to_string(line.size()) + " bytes)");
    return;
  }
  std::uint64_t id = withChild(scanned.id->in(line));
  // A child that could not read a request's id answers with null; that
  // names a request only when it is the one with the child.
  if (id == 0 && scanned.error && kindOfValue(scanned.id->in(line)) == JsonValueKind::kNull) {
    id = onlyOneAwaited();
  }
  if (id == 0) {
    metrics::countDroppedLine(metrics::DroppedLine::unpairedReply);
    strays_.note("dropped a reply to no request in flight (" + std::to_string(line.size()) +
                 " bytes)");
    return;
  }
  answer(id, line, scanned);
}

// Being in the table is not enough: the entry must have been sent to this very child. If the child
// answers 12 while 12 still waits in a queue, the result is 0. Cancelled entries count, as their
// reply is what frees their locks.
std::uint64_t stdioMCPBridge::withChild(std::string_view idValue) const {
  const std::uint64_t id = bridgeIdOf(idValue);
  const auto found = entries_.find(id);
  if (found == entries_.end() || found->second.child != child_->number) return 0;
  const Stage stage = found->second.stage;
  return stage == Stage::kWithChild || stage == Stage::kCancelled ? id : 0;
}

// Takes in cancelled requests and the bridge's own as well; with two candidates a null id could
// mean either, and 0 is returned.
std::uint64_t stdioMCPBridge::onlyOneAwaited() const {
  std::uint64_t only = 0;
  for (const auto& [id, entry] : entries_) {
    if (entry.child == child_->number &&
        (entry.stage == Stage::kWithChild || entry.stage == Stage::kCancelled)) {
      if (only != 0) return 0;
      only = id;
    }
  }
  return only;
}

void stdioMCPBridge::answer(std::uint64_t id, const std::string& line,
                            const ScannedMessage& scanned) {
  Entry& entry = entries_.at(id);
  if (entry.what.kind == Kind::kOwnInitialize) {
    keepInitialize(id, line, scanned);
    return;
  }
  // A ping needs nothing more: its entry is marked answered, so complete below passes over it and
  // release takes it out.
  if (entry.what.kind == Kind::kOwnPing) ownPing_ = 0;
  if (entry.what.kind == Kind::kOwnSetLevel) {
    // Whatever the child made of it, it has read it: calls may go now.
    ownSetLevel_ = 0;
    release(id);
    child_->ready = true;
    dispatch();
    return;
  }
  // A cancelled call's reply is dropped: its caller has been answered.
  std::string reply = splice(line, *scanned.id, entry.what.callerId);
  // A reply that has come is handed on whatever the budget holds; it is
  // counted while there is room.
  MemoryCharge held(*bytes_);
  (void)held.grow(reply.size());
  // The charge travels with the posted handler, so the reply stays counted until it has been
  // handed over.
  complete(entry, std::move(reply), std::move(held));
  release(id);
  dispatch();
}

// Second step of the handshake, after the child's answer to the gateway's initialize. A child that
// offers logging must also answer the level request before it counts as ready; any other is ready
// here.
void stdioMCPBridge::keepInitialize(std::uint64_t id, const std::string& line,
                                    const ScannedMessage& scanned) {
  release(id);
  ownInitialize_ = 0;
  if (!scanned.result) {
    std::string refusal = "vellix mcp refused initialize: ";
    // At most 200 bytes of the child's error are passed on, however long it is.
    refusal += scanned.error ? scanned.error->in(line).substr(0, 200) : "no result";
    const Error failure = fail(ErrorKind::toolFailure, refusal);
    // With the waiting messages failed first, the dispatch inside reset finds none, so a child
    // that refuses is not started again for the same messages.
    failWaiting(failure);
    reset(failure);
    return;
  }
  // Copied because `line` ends with this read, while kept_ answers later initializes too.
  kept_ = std::string(scanned.result->in(line));
  // MCP wants this notification after the initialize result and before ordinary requests, so it is
  // queued ahead of the level request.
  queueForChild(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                "\n");
  if (offersLogging(kept_)) {
    // Each caller's level is the gateway's to apply: the child writes all.
    ownSetLevel_ = ++lastId_;
    sendOwn(ownSetLevel_, Kind::kOwnSetLevel, setLevelLine(ownSetLevel_));
    return;
  }
  child_->ready = true;
  dispatch();
}

void stdioMCPBridge::relayProgress(const std::string& line, const ScannedMessage& scanned) {
  // The token the child echoes is the bridge's number, put there by call. An unknown one gives 0,
  // which finds no entry. An empty callerToken means that the caller sent none, and the progress
  // of a cancelled call is dropped.
  const auto found = entries_.find(withChild(scanned.progressToken->in(line)));
  if (found == entries_.end() || found->second.what.callerToken.empty() ||
      found->second.stage != Stage::kWithChild) {
    metrics::countDroppedLine(metrics::DroppedLine::progress);
    strays_.note("dropped the notification \"notifications/progress\"");
    return;
  }
  Entry& entry = found->second;
  if (!entry.what.progress) {
    metrics::countDroppedLine(metrics::DroppedLine::progress);
    strays_.note("dropped progress \"notifications/progress\" of a caller that takes none");
    return;
  }
  entry.what.progress(splice(line, *scanned.progressToken, entry.what.callerToken));
}

void stdioMCPBridge::relayLog(const std::string& line) {
  // A log notification names no request, so it goes to a caller only when a single call can have
  // caused it. It holds no id of the bridge's and is passed on unchanged.
  const std::uint64_t id = attributedCall();
  if (id == 0) {
    metrics::countDroppedLine(metrics::DroppedLine::notification);
    strays_.note("dropped a log message that concerns no one caller");
    return;
  }
  Entry& entry = entries_.at(id);
  if (!entry.what.progress || !entry.what.logFloor) {
    metrics::countDroppedLine(metrics::DroppedLine::notification);
    strays_.note("dropped a log message its caller did not ask for");
    return;
  }
  // Below the caller's level: not for it, and no fault of anyone's.
  if (takesMCPLogMessage(*entry.what.logFloor, line)) entry.what.progress(line);
}

// Returns false with nothing changed, and leaves the refusal to sort, unless one call can be
// named, its client takes this kind of request and there is room for one more pending.
bool stdioMCPBridge::relayChildRequest(const std::string& line, const ScannedMessage& scanned,
                                       const std::string& method) {
  const std::uint64_t id = attributedCall();
  if (id == 0 || childRequests_.size() >= kRefusalBacklog) return false;
  Entry& entry = entries_.at(id);
  const MCPClientCapabilities& takes = entry.what.asks;
  const bool taken = (method == "sampling/createMessage" && takes.sampling) ||
                     (method == "elicitation/create" && takes.elicitation) ||
                     (method == "roots/list" && takes.roots);
  const JsonValueKind kind = kindOfValue(scanned.id->in(line));
  if (!taken || !entry.what.progress ||
      (kind != JsonValueKind::kString && kind != JsonValueKind::kNumber)) {
    return false;
  }
  // The client sees a number of the bridge's instead of the child's id: a request "r1" may reach
  // it as 58, and an answer to 58 goes back to the child as "r1".
  const std::uint64_t own = ++lastId_;
  childRequests_.emplace(own, ChildRequest{id, std::string(scanned.id->in(line))});
  entry.what.progress(splice(line, *scanned.id, std::to_string(own)));
  return true;
}

// Hops to the bridge's loop to look up the request, then back to the caller's executor to resume
// it there. The outcome is false when no such request is pending or it belongs to another scope.
awaitable<bool> stdioMCPBridge::answerChild(std::optional<std::string> scope,
                                            MCPMessage response) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this](auto handler, std::optional<std::string> from, MCPMessage answer) {
        asio::post(executor_, [this, handler = std::move(handler), from = std::move(from),
                               answer = std::move(answer)]() mutable {
          const bool taken = takeAnswer(from, answer);
          const auto to = asio::get_associated_executor(handler, executor_);
          asio::post(to, [handler = std::move(handler), taken]() mutable {
            std::move(handler)(taken);
          });
        });
      },
      asio::use_awaitable, std::move(scope), std::move(response));
}

// Needs a response with an id. The call's entry is sure to exist, since a call's pending requests
// are ended before the call is released. An answer from another scope leaves the request pending
// for its own client; a fitting one erases it, so a second answer finds nothing.
bool stdioMCPBridge::takeAnswer(const std::optional<std::string>& scope,
                                const MCPMessage& response) {
  const std::uint64_t own = bridgeIdOf(response.spans.id->in(response.line));
  const auto found = childRequests_.find(own);
  if (found == childRequests_.end() ||
      entries_.at(found->second.call).what.caller.scope != scope) {
    return false;
  }
  queueForChild(splice(response.line, *response.spans.id, found->second.childId));
  childRequests_.erase(found);
  return true;
}

// Ends just what the child is asking this client. The call itself stays with the child and keeps
// its document locks.
void stdioMCPBridge::callerGone(MCPCaller caller) {
  asio::post(executor_, [this, caller = std::move(caller)] {
    const auto [first, last] = byCaller_.equal_range(std::make_pair(caller.scope, caller.idKey));
    std::vector<std::uint64_t> calls;
    for (auto it = first; it != last; ++it) calls.push_back(it->second);
    for (std::uint64_t call : calls) endChildRequests(call, "its client went away");
  });
}

void stdioMCPBridge::endChildRequests(std::uint64_t call, std::string_view reason) {
  for (auto it = childRequests_.begin(); it != childRequests_.end();) {
    if (it->second.call != call) {
      ++it;
      continue;
    }
    // The child must never wait for an answer that cannot come.
    queueForChild(childRequestError(it->second.childId, kNoAnswerCode,
                                    "no answer from the client: " + std::string(reason)));
    strays_.note("answered a request of vellix mcp with an error: " + std::string(reason));
    // Erased last, as the error line and the reason are made while the child's id is still stored
    // here.
    it = childRequests_.erase(it);
  }
}

// alone_ says that the call had the child to itself when sent, the count that it still has.
// Suppose A is sent alone and B joins: alone_ becomes 0 and stays so when B ends, because a line
// that comes afterwards may still be about B.
std::uint64_t stdioMCPBridge::attributedCall() const {
  if (alone_ == 0 || requestsWithChild() != 1) return 0;
  const auto found = entries_.find(alone_);
  if (found == entries_.end() || found->second.stage != Stage::kWithChild) return 0;
  return alone_;
}

// Cancelled calls count, as the child may still be working on them. The handshake's requests are
// left out: no call is with the child before they are done.
std::size_t stdioMCPBridge::requestsWithChild() const {
  return child_->withIt + cancelled_ + (ownPing_ != 0 ? 1 : 0);
}

// A child that keeps asking without reading the refusals would make its input queue grow without
// end, so their number and the queued bytes are both limited, and going over either resets the
// child.
void stdioMCPBridge::refuse(std::string_view id, const std::string& method) {
  ChildInput& input = *child_->child->input();
  child_->refusalEnds.push_back(input.queue(refuseChildRequest(id, method)));
  input.drainInBackground();
  // Each stored value is the place in the input where a refusal ends. With ends at 300, 420 and
  // 560 and 450 bytes taken, the first two go and one still counts.
  while (!child_->refusalEnds.empty() && child_->refusalEnds.front() <= input.taken()) {
    child_->refusalEnds.pop_front();
  }
  if (child_->refusalEnds.size() > kRefusalBacklog || input.backlog() > kRefusalBacklogBytes) {
    // `input` belongs to the child that this call lets go of, so it must not be used afterwards.
    reset(fail(ErrorKind::toolFailure, "vellix mcp does not read its input"));
    return;
  }
  metrics::countDroppedLine(metrics::DroppedLine::childRequest);
  strays_.note("refused the request " + loggedMethod(method) + " of vellix mcp");
}

// Only spans that were complete before the cut are found. When the id stood behind it, nobody is
// told here and the call runs into its deadline.
void stdioMCPBridge::skipTooLong(const OutputLine& read) {
  metrics::countDroppedLine(metrics::DroppedLine::tooLong);
  strays_.note("skipped a line too long (" + std::to_string(read.text.size() + read.skipped) +
               " bytes)");
  // Its id, when it stands in what was kept, tells whose reply it was.
  failUnreadable(read.text, scanMessage(read.text), "vellix mcp reply line too long");
}

void stdioMCPBridge::failUnreadable(std::string_view line, const ScannedMessage& found,
                                    const std::string& failure) {
  // With a method the id is the child's own and names no caller.
  if (!found.id || found.method) return;
  const std::uint64_t id = withChild(found.id->in(line));
  // The bridge's own requests are left to their deadlines, where expire decides what becomes of
  // the child.
  if (id == 0 || id == ownInitialize_ || id == ownSetLevel_ || id == ownPing_) return;
  complete(entries_.at(id), fail(ErrorKind::toolFailure, failure));
  release(id);
  dispatch();
}

void stdioMCPBridge::cancel(MCPCaller caller) {
  asio::post(executor_, [this, caller = std::move(caller)] { cancelNow(caller); });
}

void stdioMCPBridge::cancelNow(const MCPCaller& caller) {
  std::vector<std::uint64_t> matches;
  const auto [first, last] = byCaller_.equal_range(std::make_pair(caller.scope, caller.idKey));
  for (auto it = first; it != last; ++it) {
    // A cancelled call stays listed under its key until it is released, so it is skipped here and
    // cannot be cancelled twice.
    if (!entries_.at(it->second).answered) matches.push_back(it->second);
  }
  // Without a scope, an id may stand for another client's request as well.
  if (matches.empty() || (!caller.scope && matches.size() > 1)) {
    strays_.note("dropped a cancellation that names no request in flight");
    return;
  }
  // Numbers rise, so the smallest is the oldest of several calls that one scope made under the
  // same id.
  const std::uint64_t id = *std::min_element(matches.begin(), matches.end());
  Entry& entry = entries_.at(id);
  complete(entry, fail(ErrorKind::cancelled, "request cancelled"));
  switch (entry.stage) {
    case Stage::kAtGate:
      // Its place in the gate's queue goes now, not when its turn comes.
      entry.gateWait->emit(asio::cancellation_type::terminal);
      release(id);
      return;
    case Stage::kWaiting:
      // Counted out here, as the id stays in its queue and nextWaiting will pass over it without
      // counting.
      --waiting_;
      release(id);
      return;
    default:
      cancelOnChild(id, "cancelled by its client");
  }
}

void stdioMCPBridge::cancelOnChild(std::uint64_t id, std::string_view reason) {
  // MCP lets the child drop a cancelled request unanswered, so its place
  // goes now. The child may still be writing its documents: its locks stay
  // until the child answers, or one more time limit has passed.
  Entry& entry = entries_.at(id);
  // The caller must have been answered before this runs. The entry moves from withIt to
  // cancelled_, which leaves the total of requestsWithChild as it was but frees a place for
  // dispatch to fill.
  alone_ = 0;
  // Done now because release ends pending requests just for entries in stage kWithChild, which
  // this one is about to leave.
  if (!childRequests_.empty()) endChildRequests(id, "its request was cancelled");
  entry.stage = Stage::kCancelled;
  --child_->withIt;
  ++cancelled_;
  entry.what.progress = nullptr;
  queueForChild(cancelledLine(id, reason));
  deadlines_.set(id, deadlineAfter(std::chrono::steady_clock::now(), settings_.defaultTimeout));
  dispatch();
}

// What a deadline means depends on how far the entry has come: a waiting one is failed, a call
// with the child is cancelled there, a handshake or ping left unanswered costs the child, and a
// cancelled call is let go at last.
void stdioMCPBridge::expire(std::uint64_t id) {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  Entry& entry = found->second;
  switch (entry.stage) {
    case Stage::kAtGate:
      return;
    case Stage::kWaiting:
      --waiting_;
      complete(entry, fail(ErrorKind::toolFailure,
                           entry.what.kind == Kind::kNotification ? kNotTaken : kTimedOut));
      release(id);
      return;
    case Stage::kWithChild:
      // MCP forbids cancelling an initialize; the gateway's ping is what
      // tells a child that still answers from one that has stopped.
      if (entry.what.kind == Kind::kOwnInitialize || entry.what.kind == Kind::kOwnSetLevel) {
        reset(fail(ErrorKind::toolFailure, kTimedOut));
        return;
      }
      if (entry.what.kind == Kind::kOwnPing) {
        // Noted before reset, which detaches the child and its number with it.
        hungChild_ = child_->number;
        reset(fail(ErrorKind::toolFailure, kHung));
        return;
      }
      complete(entry, fail(ErrorKind::toolFailure, kTimedOut));
      cancelOnChild(id, "timed out");
      // One ping at a time will do. If it too goes unanswered for defaultTimeout, the branch above
      // resets the child, so a hung child is found one such span after the first call timed out.
      if (ownPing_ == 0 && child_ && child_->ready) {
        ownPing_ = ++lastId_;
        sendOwn(ownPing_, Kind::kOwnPing, pingLine(ownPing_));
      }
          return;
    case Stage::kCancelled:
      if (entry.locksDocuments) {
        strays_.note("let go of the document locks of a request cancelled " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                        settings_.defaultTimeout)
                                        .count()) +
                     " s ago, which it has not answered");
      }
      release(id);
      return;
  }
}

// Covers both queues but not entries still at the gate, which are not yet in one. Each id is
// counted out by nextWaiting, as release does not touch waiting_.
void stdioMCPBridge::failWaiting(const Error& failure) {
  for (auto* queue : {&waitingCalls_, &waitingOthers_}) {
    while (const std::uint64_t id = nextWaiting(*queue)) {
      complete(entries_.at(id), failure);
      release(id);
    }
  }
}

namespace {

// Waits up to `patience` for `child` to end; whether it did.
awaitable<bool> endsWithin(const MCPChild& child, std::chrono::milliseconds patience) {
  // `child` is a reference used across waits, so the caller must keep the object alive. A child
  // that has already ended costs no wait at all.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!child.hasEnded() && std::chrono::steady_clock::now() < deadline) {
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return child.hasEnded();
}

}  // namespace

awaitable<void> stdioMCPBridge::stopChild(std::chrono::milliseconds patience) {
  // Set first and not taken back: from here on dispatch fails what waits and starts no other
  // child, also while this coroutine is waiting.
  stopped_ = true;
  if (!child_) co_return;
  // Held apart from child_, which the reader may reset during the waits below. Closing the input
  // and then terminating each get `patience`, so a stop can take twice that before reset kills the
  // child.
  const std::uint64_t number = child_->number;
  const std::shared_ptr<MCPChild> child = child_->child;
  child->closeInput();
  if (!co_await endsWithin(*child, patience)) {
    child->terminate();
    co_await endsWithin(*child, patience);
  }
  if (child_ && child_->number == number) reset(fail(ErrorKind::unavailable, kStopping));
}

// withChild leaves out cancelled calls and the bridge's own requests, and waiting leaves out
// entries at the gate. A child declared hung shows until its process has ended, even when a new
// one is attached.
stdioMCPBridge::State stdioMCPBridge::state() const {
  return State{.childPid = child_ ? child_->child->pid() : 0,
               .childDeclaredHung = hungChild_ != 0,
               .childUnanswering = ownPing_ != 0,
               .startsHeldBack = hold_.heldUntil(std::chrono::steady_clock::now()).has_value(),
               .withChild = child_ ? child_->withIt : 0,
               .cancelled = cancelled_,
               .waiting = waiting_,
               .bytesHeld = bytes_->held(),
               .bytesLimit = bytes_->limit()};
}

// Detaches the child, fails what was sent to it and lets what was never sent go on. Its pending
// requests are dropped before the releases below, which would otherwise queue errors to a child
// about to be killed. Callers must not use child_ as the same child afterwards, as the last step
// may start another.
void stdioMCPBridge::reset(const Error& reason) {
  if (!child_) return;
  // The child's requests end with it.
  childRequests_.clear();
  const bool starting = !child_->ready;
  // Collected first, because release erases from the table being walked.
  std::vector<std::uint64_t> withIt;
  for (const auto& [id, entry] : entries_) {
    if (entry.child == child_->number &&
        (entry.stage == Stage::kWithChild || entry.stage == Stage::kCancelled)) {
      withIt.push_back(id);
    }
  }
  for (std::uint64_t id : withIt) {
    Entry& entry = entries_.at(id);
    complete(entry, reason);
    // Handed over before release would drop the locks: the killed process may still be writing
    // until it is collected. child_ is still set during the loop, so release can keep its count
    // right.
    child_->child->holdUntilCollected(std::move(entry.held));
    release(id);
  }
  ownInitialize_ = 0;
  ownSetLevel_ = 0;
  ownPing_ = 0;
  alone_ = 0;
  hold_.childEnded(child_->started, std::chrono::steady_clock::now());
  child_->child->kill();
  child_.reset();
  // A child that failed its start fails what waits for it; after any other
  // reset, what waits goes to the next child.
  if (starting) failWaiting(reason);
  dispatch();
}

// Safe to call again: the first outcome stands and later ones are dropped, so a late reply to a
// timed-out call goes nowhere. The entry stays in the table until release.
void stdioMCPBridge::complete(Entry& entry, Result<std::string> outcome, MemoryCharge held) {
  if (entry.answered) return;
  entry.answered = true;
  // Always posted, also to the bridge's own loop: the caller must not run
  // while the bridge is in the middle of its own work.
  asio::post(entry.to, [done = std::move(entry.done), outcome = std::move(outcome),
                        held = std::move(held)]() mutable {
    std::move(done)(std::move(outcome));
  });
}

// Undoes what the entry's stage stands for: its place with the child, the count of cancelled
// calls, its deadline and its caller key. Waiting entries must be taken off waiting_ by whoever
// releases them. An unknown id is ignored.
void stdioMCPBridge::release(std::uint64_t id) {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  Entry& entry = found->second;
  if (child_ && entry.child == child_->number && entry.stage == Stage::kWithChild &&
      entry.what.kind == Kind::kCall) {
    --child_->withIt;
  }
  if (entry.stage == Stage::kCancelled) --cancelled_;
  if (entry.stage == Stage::kWithChild || entry.stage == Stage::kCancelled) alone_ = 0;
  // Before the entry is erased, since takeAnswer looks up the call of any pending request and
  // relies on finding it. A cancelled call had this done in cancelOnChild.
  if (!childRequests_.empty() && entry.stage == Stage::kWithChild) {
    endChildRequests(id, "its request has ended");
  }
  deadlines_.clear(id);
  const auto [first, last] =
      byCaller_.equal_range(std::make_pair(entry.what.caller.scope, entry.what.caller.idKey));
  for (auto it = first; it != last; ++it) {
    // Matched by number, as erasing by key would also drop other calls that share the caller's id.
    if (it->second == id) {
      byCaller_.erase(it);
      break;
    }
  }
  // Last, as `entry` refers into the table; locks and charges it still holds go with it.
  entries_.erase(found);
}

}  // namespace nv
