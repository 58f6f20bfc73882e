#include "mcp/bridge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <utility>
#include <variant>

#include "base/deadline.h"
#include "base/log.h"

namespace nv {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;

stdioMCPBridge::stdioMCPBridge(const Settings& settings, asio::any_io_executor executor)
    : settings_(settings),
      executor_(std::move(executor)),
      deadlines_(executor_, [this](std::uint64_t message) { expire(message); }) {}

namespace {

bool sameContext(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

}  // namespace

// A message from the bridge's own loop is queued at once; one from another
// loop hops there first.
template <class Token>
auto stdioMCPBridge::send(Outgoing outgoing, Token&& token) {
  return asio::async_initiate<Token, void(Result<std::string>)>(
      [this](auto handler, Outgoing out) {
        asio::any_io_executor caller = asio::get_associated_executor(handler, executor_);
        Message queued(std::move(out), caller, std::move(handler));
        if (sameContext(caller, executor_)) {
          enqueue(std::move(queued));
        } else {
          asio::post(executor_, [this, queued = std::move(queued)]() mutable {
            enqueue(std::move(queued));
          });
        }
      },
      token, std::move(outgoing));
}

awaitable<Result<>> stdioMCPBridge::notify(const std::string& body) {
  // Named, not a temporary of the co_await: g++ 12 mishandles such
  // temporaries that own memory.
  Outgoing outgoing{appendLine(body), false, {}, {}, {}};
  auto sent = co_await send(std::move(outgoing), asio::use_awaitable);
  if (!sent) co_return sent.error();
  co_return Result<>{};
}

awaitable<Result<std::string>> stdioMCPBridge::call(const std::string& body, MCPRequestKey key,
                                                    MCPProgressSink progress, Admission held) {
  Outgoing outgoing{appendLine(body), true, std::move(key), std::move(progress),
                    std::move(held)};
  co_return co_await send(std::move(outgoing), asio::use_awaitable);
}

void stdioMCPBridge::enqueue(Message message) {
  queue_.push_back(std::move(message));
  if (carrying_) return;
  carrying_ = true;
  asio::co_spawn(executor_, carry(), LogFault{"vellix mcp bridge"});
}

awaitable<void> stdioMCPBridge::carry() {
  while (!queue_.empty()) {
    Message message = std::move(queue_.front());
    queue_.pop_front();
    Result<std::string> outcome = fail("");
    if (auto started = ensureStarted(); !started) {
      outcome = started.error();
    } else {
      outcome = co_await exchange(message);
    }
    // The child is idle until the next line reaches it: write that line
    // before the caller of this reply runs.
    if (!queue_.empty() && child_) offer(queue_.front());
    complete(message, std::move(outcome));
  }
  carrying_ = false;
}

void stdioMCPBridge::complete(Message& message, Result<std::string> outcome) {
  if (sameContext(message.caller, executor_)) {
    std::move(message.done)(std::move(outcome));
    return;
  }
  asio::post(message.caller,
             [done = std::move(message.done), outcome = std::move(outcome)]() mutable {
               std::move(done)(std::move(outcome));
             });
}

Result<> stdioMCPBridge::ensureStarted() {
  if (child_) return {};
  auto started = MCPChild::start(settings_, executor_);
  if (!started) return started.error();
  child_.emplace(Attached{std::move(*started), {}});
  return {};
}

void stdioMCPBridge::reset() {
  if (!child_) return;
  child_->child->kill();
  child_.reset();
}

void stdioMCPBridge::offer(Message& message) {
  if (message.offered) return;
  message.offered = true;
  timedOut_ = false;
  deadlines_.set(++offered_, deadlineAfter(std::chrono::steady_clock::now(), settings_.defaultTimeout));
  // The pipe almost always has room for a whole message.
  message.end = child_->child->input()->queue(message.out.line);
}

awaitable<Result<std::string>> stdioMCPBridge::writeThenRead(Attached& child, Message& message) {
  if (auto written = co_await child.child->input()->drainTo(message.end); !written) {
    co_return written.error();
  }
  if (!message.out.wantsReply) co_return std::string();
  for (;;) {
    auto read = co_await child.child->output().readLine();
    if (!read) co_return read.error();
    if (!*read) co_return fail("vellix mcp stopped without response");
    ChildLine sorted = classifyChildLine(**read, message.out.key);
    if (sorted.kind == ChildLine::Kind::kReply) co_return std::move(**read);
    if (auto diverted = divert(child, message, std::move(**read), std::move(sorted)); !diverted) {
      co_return diverted.error();
    }
  }
}

Result<> stdioMCPBridge::divert(Attached& child, Message& message, std::string line,
                                ChildLine sorted) {
  using Kind = ChildLine::Kind;
  switch (sorted.kind) {
    case Kind::kProgress:
      if (message.out.progress) {
        message.out.progress(std::move(line));
        return {};
      }
      strays_.note("dropped progress " + loggedMethod(sorted.method) +
                   " of a caller that takes none");
      return {};
    case Kind::kRequest: {
      ChildInput& input = *child.child->input();
      child.refusalEnds.push_back(input.queue(refuseChildRequest(sorted.id, sorted.method)));
      input.drainInBackground();
      while (!child.refusalEnds.empty() && child.refusalEnds.front() <= input.taken()) {
        child.refusalEnds.pop_front();
      }
      if (child.refusalEnds.size() > kRefusalBacklog || input.backlog() > kRefusalBacklogBytes) {
        return fail("vellix mcp does not read its input");
      }
      strays_.note("refused the request " + loggedMethod(sorted.method) + " of vellix mcp");
      return {};
    }
    case Kind::kNotification:
      strays_.note("dropped the notification " + loggedMethod(sorted.method));
      return {};
    case Kind::kUnpaired:
      strays_.note("dropped a reply to no request in flight (" + std::to_string(line.size()) +
                   " bytes)");
      return {};
    case Kind::kNeither:
      strays_.note("dropped an object that is neither a message nor a reply (" +
                   std::to_string(line.size()) + " bytes)");
      return {};
    default:
      strays_.note("dropped a line that is no JSON object (" + std::to_string(line.size()) +
                   " bytes)");
      return {};
  }
}

awaitable<Result<std::string>> stdioMCPBridge::exchange(Message& message) {
  offer(message);
  Result<std::string> result = co_await writeThenRead(*child_, message);
  deadlines_.clear(offered_);
  strays_.settle();
  if (timedOut_) {
    // Whatever the pipes said after they were closed, the message ran out
    // of time.
    result = fail(message.out.wantsReply ? "vellix mcp did not answer in time"
                                     : "vellix mcp did not take the message in time");
  }
  // Whatever went wrong, the child may still owe a reply; it must never be
  // taken for the next message's. It may also still be changing the
  // message's documents until it has been collected.
  if (!result) {
    child_->child->holdUntilCollected(std::move(message.out.held));
    reset();
  }
  co_return result;
}

void stdioMCPBridge::expire(std::uint64_t message) {
  if (message != offered_ || !child_) return;
  // Closed rather than cancelled: a write or read that is about to start
  // must fail as well as one that waits.
  timedOut_ = true;
  child_->child->input()->close();
  child_->child->output().close();
}

}  // namespace nv
