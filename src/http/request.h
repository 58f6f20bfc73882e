// What a handler sees of one HTTP request.
//
// A handler is a plain function of the request that returns exactly one
// reply. It never touches a socket: the body is pulled through BodyReader,
// which the server backs with the connection and tests back with a string.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "http/reply_body.h"

namespace nv {

// The source of one request's body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;

  // Reads the whole body. Fails with "http: request body too large" as soon
  // as more than `limit` bytes are known to be on their way (a negative limit
  // counts as 0), or with the transport's failure. Called at most once per
  // request; the body is gone afterwards, whatever the outcome.
  virtual boost::asio::awaitable<Result<std::string>> readAll(std::int64_t limit) = 0;
};

// The rest of a reply whose length is not known when it starts (an event
// stream). The server sends the reply's header without a Content-Length, and
// then each piece as it comes: as one chunk of a chunked body, or, to an
// HTTP/1.0 client, as it is, ending the body by closing the connection.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;

  // The next piece of the body; nullopt once the body is complete. Called
  // on the connection's loop, one call at a time, until it gives nullopt or
  // the client has gone. An empty piece is skipped.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

// The client's end of the connection a request came on, as a handler may
// watch it while the reply is in the making.
class ClientLink {
 public:
  virtual ~ClientLink() = default;

  // Calls `gone`, once, on the connection's loop, when the client has
  // closed the connection or the connection has failed, unless
  // stopWatching() comes first. Once the client has sent more (its next
  // request), nothing more can be told, and `gone` is never called. For use
  // after the body has been read, one watch at a time, while the handler's
  // request lives.
  virtual void watch(std::function<void()> gone) = 0;
  // Ends the watch, if any: `gone` is not called after this.
  virtual void stopWatching() = 0;
};

struct Request {
  std::string method;    // the method token exactly as sent ("GET", "get", "FOO")
  std::string target;    // the request target as sent, for the log
  std::string path;      // the target's path, percent-decoded
  std::string rawQuery;  // the text after the first "?", undecoded; empty when none
  boost::beast::http::fields headers;
  BodyReader* body = nullptr;  // never null while a handler runs
  // The connection's client end while this request and its reply last;
  // null where no connection backs the request.
  ClientLink* client = nullptr;
  // Set by a handler whose work lives on one event loop (the MCP bridge's):
  // the server then serves the connection's later requests on that loop, so
  // that they need not hop to it and back.
  std::optional<boost::asio::any_io_executor> homeLoop;
  // Set by a handler whose reply goes on after its header: the reply's own
  // body is then ignored and the stream gives the body (not for HEAD).
  std::shared_ptr<ReplyStream> replyStream;
};

using Reply = boost::beast::http::response<ReplyBody>;

// A handler: a function of the request that yields exactly one reply. The
// request stays valid until the returned awaitable has completed.
using Handler = std::function<boost::asio::awaitable<Reply>(Request&)>;

}  // namespace nv
