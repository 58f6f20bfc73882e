/*
 * Queues events posted from other threads and hands them to a coroutine on the caller's loop.
 * Posted handlers alone add to the queue and cancel the timer that a waiting reader sleeps on. The
 * reader calls progressFirst() once, then either takes the lone outcome or calls next() until it
 * gives nullopt.
 */
#include "mcp/call_events.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/client_gone.h"

namespace nv {

namespace asio = boost::asio;

MCPCallEvents::MCPCallEvents(asio::any_io_executor caller)
    : caller_(std::move(caller)), wake_(caller_, asio::steady_timer::time_point::max()) {}

void MCPCallEvents::progress(std::string line) { post(Event{std::move(line), false}); }

void MCPCallEvents::finish(std::string json, unsigned httpStatus) {
  post(Event{std::move(json), true, httpStatus});
}

void MCPCallEvents::watchClient(ClientLink* client, std::function<void()> onGone) {
  client_ = client;
  onGone_ = std::move(onGone);
}

// Always posted, also from the caller's own loop: an event that took effect
// at once could overtake one posted before it.
void MCPCallEvents::post(Event event) {
  // The handler's own reference keeps this object alive until the event is queued, even if every
  // other holder has let go.
  asio::post(caller_, [self = shared_from_this(), event = std::move(event)]() mutable {
    self->events_.push_back(std::move(event));
    self->wake_.cancel();
  });
}

asio::awaitable<void> MCPCallEvents::waitForEvent() {
  // Cancelling the timer wakes only a wait already under way, so the queue is checked before
  // sleeping; an event queued earlier would otherwise go unnoticed.
  while (events_.empty()) {
    boost::system::error_code ignored;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<bool> MCPCallEvents::progressFirst() {
  co_await waitForEvent();
  // Only peeks: the event stays queued for takeOutcome() or next().
  co_return !events_.front().last;
}

std::string MCPCallEvents::takeOutcome() {
  std::string json = std::move(events_.front().json);
  // outcomeStatus() reads this same front event, so it must be called before this removes it.
  events_.pop_front();
  ended_ = true;
  return json;
}

asio::awaitable<std::optional<std::string>> MCPCallEvents::next() {
  if (ended_) co_return std::nullopt;
  {
    // Told once: after that, the outcome is on its way.
    const GoneClientWatch watch(client_, [this] {
      client_ = nullptr;
      onGone_();
    });
    co_await waitForEvent();
  }
  Event event = std::move(events_.front());
  events_.pop_front();
  // Once the outcome is taken, the following call returns nullopt instead of waiting for an event
  // that never comes.
  ended_ = event.last;
  co_return messageEvent(event.json);
}

std::string messageEvent(std::string_view json) {
  std::string event = "event: message\ndata: ";
  event += json;
  std::replace(event.begin(), event.end(), '\r', ' ');
  event += "\n\n";
  return event;
}

}  // namespace nv
