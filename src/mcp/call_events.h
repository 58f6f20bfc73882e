// What one MCP call brings its caller while it runs: the lines of its
// progress, then its outcome, in the order the bridge saw them. The caller
// learns first whether any progress came before the outcome: if not, it
// answers with the outcome alone, as a plain reply; if so, the events go out
// as an event stream (text/event-stream), each line one "message" event and
// the outcome the last.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/request.h"

namespace nv {

class MCPCallEvents : public ReplyStream, public std::enable_shared_from_this<MCPCallEvents> {
 public:
  // Held by shared_ptr. Every event is handled on `caller`, an event loop run by one thread,
  // which must outlive this object.
  explicit MCPCallEvents(boost::asio::any_io_executor caller);

  // From any thread. Events take effect on the caller's loop in the order
  // of these calls on any one loop; finish is called once, last.
  void progress(std::string line);
  // The reply, or the error that replaces it, and the HTTP status it goes
  // with when it is the only event.
  void finish(std::string json, unsigned httpStatus = 200);

  // Waits until the first event has come; true when it is progress. When
  // false, takeOutcome() gives the outcome, and next() is not to be used.
  boost::asio::awaitable<bool> progressFirst();
  std::string takeOutcome();
  unsigned outcomeStatus() const { return events_.front().httpStatus; }

  // While next() waits, watches `client` (when not null): once it has
  // closed, `onGone` is called, once, and must see to it that the outcome
  // comes. `client` must outlive the stream's use.
  void watchClient(ClientLink* client, std::function<void()> onGone);

  const boost::asio::any_io_executor& executor() const { return caller_; }

  // Each event as an event-stream "message" event, the outcome last.
  boost::asio::awaitable<std::optional<std::string>> next() override;

 private:
  struct Event {
    std::string json;
    bool last;
    unsigned httpStatus = 200;
  };

  void post(Event event);
  boost::asio::awaitable<void> waitForEvent();

  boost::asio::any_io_executor caller_;
  boost::asio::steady_timer wake_;  // never expires; cancelled when an event comes
  std::deque<Event> events_;
  bool ended_ = false;  // the last event has been taken
  ClientLink* client_ = nullptr;
  std::function<void()> onGone_;
};

// `json` as one event-stream "message" event. JSON holds a carriage return
// only as white space between tokens, where a blank does as well, but an
// event stream would end the data line there.
std::string messageEvent(std::string_view json);

}  // namespace nv
