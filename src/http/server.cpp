#include "http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <thread>

#include "base/log.h"
#include "base/memory_budget.h"
#include "base/per_second.h"
#include "base/percent.h"
#include "http/client_watch.h"
#include "http/framing.h"
#include "http/reply.h"
#include "http/reply_wire.h"
#include "http/router.h"
#include "metrics/metrics.h"

namespace nv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kHeaderLimit = 1 << 20;
// What a connection may hold of input it has not parsed yet. The header is
// bounded by kHeaderLimit, but a chunk-size line (with its extensions) and the
// trailer are parsed only once whole, so without this cap a client could make
// the buffer grow without end.
constexpr std::size_t kInputLimit = kHeaderLimit + 64 * 1024;
// Left-over body bytes that are read and dropped to keep a connection open;
// past this, closing is cheaper than reading.
constexpr std::size_t kDiscardBudget = 256 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;

// The longest field name or value that Beast's field container holds; it
// throws for a longer one.
constexpr std::size_t kFieldLimit = std::numeric_limits<std::uint16_t>::max() - 2;

// Beast's request parser, refusing a header or trailer field that the field
// container could not hold as it refuses a header over the size limit
// (http::error::header_limit), instead of letting the container throw.
template <class Body>
class RequestParser final : public http::request_parser<Body> {
 public:
  RequestParser() = default;

  // Takes over `header`, whose header is complete, to read the body into
  // another body type.
  template <class OtherBody>
  explicit RequestParser(RequestParser<OtherBody>&& header)
      : http::request_parser<Body>(static_cast<http::request_parser<OtherBody>&&>(header)) {}

  // Whether the header holds a Transfer-Encoding field: only then has its
  // framing to be judged (http/framing.h), which a field lookup on every
  // request would cost more than the rest of a small reply.
  bool hasTransferEncoding() const { return transferEncoding_; }

 private:
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     error_code& ec) override {
    if (nameText.size() > kFieldLimit || value.size() > kFieldLimit) {
      ec = http::error::header_limit;
      return;
    }
    if (name == http::field::transfer_encoding) transferEncoding_ = true;
    this->get().insert(name, nameText, value);
  }

  bool transferEncoding_ = false;
};

using HeaderParser = RequestParser<http::empty_body>;
using BodyParser = RequestParser<http::buffer_body>;

std::string transportError(const error_code& ec) {
  if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
      ec == asio::error::eof) {
    return "unexpected EOF";
  }
  return ec.message();
}

// The body of the request being served, read from the connection on demand.
class ConnectionBody final : public BodyReader {
 public:
  ConnectionBody(StreamSocket& socket, beast::flat_buffer& buffer, HeaderParser& header,
                 bool expectsContinue, ClientWatch& watch)
      : socket_(socket), buffer_(buffer), parser_(std::move(header)),
        expectsContinue_(expectsContinue), watch_(watch) {
    parser_.body_limit(boost::none);
  }

  asio::awaitable<Result<std::string>> readAll(std::int64_t limit) override {
    const auto max = static_cast<std::uint64_t>(limit < 0 ? 0 : limit);
    if (touched_) co_return fail(ErrorKind::clientInput, "http: invalid Read on closed Body");
    touched_ = true;
    if (auto known = parser_.content_length(); known && *known > max) {
      co_return fail(ErrorKind::clientInput, "http: request body too large");
    }
    if (auto sent = co_await sendContinue(); !sent) co_return sent.error();

    // Read straight into the body, no more at a time than is known to
    // remain: a buffer in this coroutine's frame would make every request
    // allocate (and free) a frame too large for Asio to recycle.
    ScopedClientWait waiting(watch_, ClientWait::body);
    std::string body;
    // What the body takes of the memory budget while it is read. Once it is
    // the handler's, the handler turns it at once into what it holds
    // instead (a record, an MCP line), which is charged where it is kept.
    MemoryCharge charge(clientMemory());
    while (!parser_.is_done()) {
      std::uint64_t wanted = std::min<std::uint64_t>(kChunk, max + 1 - body.size());
      if (auto left = parser_.content_length_remaining(); left && *left > 0) {
        wanted = std::min(wanted, *left);
      }
      const std::size_t had = body.size();
      const auto requested = static_cast<std::size_t>(wanted);
      body.resize(had + requested);
      if (body.capacity() > charge.bytes() && !charge.grow(body.capacity() - charge.bytes())) {
        co_return fail(ErrorKind::busy, "tool runs are busy");
      }
      auto& b = parser_.get().body();
      b.data = body.data() + had;
      b.size = requested;
      // One read from the socket at a time, so that every byte the client
      // sends counts as progress against the stall limit.
      error_code ec;
      while (!ec && b.size > 0 && !parser_.is_done()) {
        co_await http::async_read_some(socket_, buffer_, parser_,
                                       asio::redirect_error(asio::use_awaitable, ec));
        watch_.progressed();
      }
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        broken_ = true;
        co_return fail(ErrorKind::clientInput, transportError(ec));
      }
      body.resize(had + requested - b.size);
      if (body.size() > max) co_return fail(ErrorKind::clientInput, "http: request body too large");
    }
    co_return body;
  }

  // Whether the body has been read whole and the connection is sound, so
  // that dropArrivedRest has nothing to do.
  bool finished() const { return parser_.is_done() && !broken_; }

  // Drops what the handler left of the body, so that the connection can
  // serve the next request, if all of it has arrived already. It never
  // waits for the client: a reply, a refusal above all, goes out at once,
  // rather than after a body that the client may never send. False when the
  // connection has to close instead.
  bool dropArrivedRest() {
    if (parser_.is_done()) return !broken_;
    if (broken_ || (expectsContinue_ && !continueSent_)) return false;
    if (auto known = parser_.content_length_remaining(); known && *known > kDiscardBudget) {
      return false;
    }
    std::size_t dropped = 0;
    std::array<char, kChunk> chunk;
    while (!parser_.is_done()) {
      auto& b = parser_.get().body();
      b.data = chunk.data();
      b.size = chunk.size();
      // The socket is non-blocking: a read finds what has arrived, or fails
      // with would_block.
      error_code ec;
      http::read_some(socket_, buffer_, parser_, ec);
      if (ec && ec != http::error::need_buffer) return false;
      dropped += chunk.size() - b.size;
      if (dropped > kDiscardBudget) return false;
    }
    return true;
  }

 private:
  asio::awaitable<Result<>> sendContinue() {
    if (!expectsContinue_ || continueSent_) co_return Result<>{};
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ScopedClientWait sending(watch_, ClientWait::reply);
    error_code ec;
    co_await asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      broken_ = true;
      co_return fail(ErrorKind::clientInput, ec.message());
    }
    co_return Result<>{};
  }

  StreamSocket& socket_;
  beast::flat_buffer& buffer_;
  BodyParser parser_;
  bool expectsContinue_;
  ClientWatch& watch_;
  bool continueSent_ = false;
  bool touched_ = false;
  bool broken_ = false;
};

// What a handler may watch of the client while its reply is in the making:
// the socket turns readable when the client sends more, closes or resets,
// and a look at the next byte, which stays unread, tells which. No
// coroutine and no system call is spent unless the socket turns readable.
class ConnectionClient final : public ClientLink {
 public:
  ConnectionClient(StreamSocket& socket, const beast::flat_buffer& buffer)
      : socket_(socket), buffer_(buffer) {}
  ~ConnectionClient() override { stopWatching(); }

  void watch(std::function<void()> gone) override {
    stopWatching();
    // Input already read ahead is the client's next request.
    if (buffer_.size() != 0) return;
    watch_ = std::make_shared<Watch>(Watch{std::move(gone)});
    arm(watch_);
  }

  void stopWatching() override {
    if (!watch_) return;
    // The wait ends with operation_aborted and finds its watch over; it
    // touches nothing else then, so the client end may go first.
    watch_->over = true;
    watch_.reset();
    error_code ignored;
    socket_.cancel(ignored);
  }

 private:
  struct Watch {
    std::function<void()> gone;
    bool over = false;
  };

  void arm(const std::shared_ptr<Watch>& watch) {
    socket_.async_wait(StreamSocket::wait_read, [this, watch](error_code ec) {
      if (watch->over) return;
      char next = 0;
      const ssize_t n =
          ec ? -1 : ::recv(socket_.native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && !ec && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        arm(watch);
        return;
      }
      watch->over = true;
      watch_.reset();
      if (n <= 0) watch->gone();
    });
  }

  StreamSocket& socket_;
  const beast::flat_buffer& buffer_;
  std::shared_ptr<Watch> watch_;
};

// Splits a request target into its path and raw query, for origin-form
// ("/a?b") and absolute-form ("http://host/a?b") targets. False when the
// target has no path.
bool splitTarget(std::string_view target, std::string_view& uri, std::string_view& path,
                 std::string_view& query) {
  if (auto scheme = target.find("://");
      scheme != std::string_view::npos && target.front() != '/') {
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') return false;
  uri = target;
  const auto mark = target.find('?');
  path = target.substr(0, mark);
  query = mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
  return true;
}

Reply plainStatus(http::status status) {
  const std::string text =
      std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status));
  Reply reply{status, 11};
  reply.set(http::field::content_type, "text/plain; charset=utf-8");
  reply.body() = text;
  reply.content_length(text.size());
  return reply;
}

// Asio's transfer_all offers the socket at most 64 KiB per send, so a reply
// of megabytes went out in a send and a turn of the event loop per 64 KiB.
// This offers all that is left; the kernel takes what its send buffer holds.
// Each send that the client has made room for is progress of the reply.
struct EverythingLeft {
  ClientWatch& watch;

  std::size_t operator()(const error_code& ec, std::size_t /*sent*/) const {
    watch.progressed();
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

// `head` is the buffer for the header text, reused reply after reply. The
// socket is in non-blocking mode (serveConnection): what the socket takes
// at once is sent without an asynchronous operation, which most replies
// fit in whole, and only the rest waits for the socket.
asio::awaitable<void> sendReply(StreamSocket& socket, const Reply& reply, bool headOnly,
                                std::string& head, ClientWatch& watch, error_code& ec) {
  const ReplyBuffers buffers = layOutReply(reply, httpDateNow(), headOnly, head);
  const std::span<const asio::const_buffer> whole(buffers);
  const std::size_t sent = socket.send(whole, 0, ec);
  if (ec == asio::error::would_block) ec = {};
  if (ec || sent == asio::buffer_size(whole)) co_return;
  beast::buffers_suffix<std::span<const asio::const_buffer>> rest(whole);
  rest.consume(sent);
  co_await asio::async_write(socket, rest, EverythingLeft{watch},
                             asio::redirect_error(asio::use_awaitable, ec));
}

// Sends `reply`'s header, then the pieces of `stream` as chunks, or as they
// are when `chunked` is false (the client's HTTP/1.0 knows no chunks; the
// connection's end ends the body then). The wait for the next piece is no
// wait for the client.
asio::awaitable<void> sendStream(StreamSocket& socket, Reply& reply, ReplyStream& stream,
                                 bool chunked, std::string& head, ClientWatch& watch,
                                 error_code& ec) {
  reply.body() = ChunkedBytes();
  reply.content_length(boost::none);
  reply.chunked(chunked);
  co_await sendReply(socket, reply, true, head, watch, ec);
  while (!ec) {
    watch.waitFor(ClientWait::nothing);
    std::optional<std::string> piece = co_await stream.next();
    watch.waitFor(ClientWait::reply);
    if (!piece) break;
    if (piece->empty()) continue;
    if (!chunked) {
      co_await asio::async_write(socket, asio::buffer(*piece), EverythingLeft{watch},
                                 asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece->size());
    const std::array<asio::const_buffer, 3> buffers{
        asio::buffer(size, static_cast<std::size_t>(n)), asio::buffer(*piece),
        asio::buffer("\r\n", 2)};
    co_await asio::async_write(socket, buffers, EverythingLeft{watch},
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec && chunked) {
    co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Closing a socket with unread input makes the kernel reset the connection,
// and a reset can destroy the reply before the client has read it. So after
// a reply that leaves part of a body unread, stop sending and drop input for
// a short while, until the client closes its side.
asio::awaitable<void> lingeringClose(StreamSocket& socket) {
  error_code ec;
  socket.shutdown(StreamSocket::shutdown_send, ec);
  asio::steady_timer timer(socket.get_executor(), kLingerTime);
  timer.async_wait([&socket](error_code timerError) {
    if (!timerError) socket.cancel();
  });
  std::array<char, kChunk> sink;
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    const std::size_t n = co_await socket.async_read_some(
        asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    dropped += n;
  }
  timer.cancel();
}

// Answers a request that no handler sees with a plain `status`, and ends the
// connection: the rest of its input is never read as a request.
asio::awaitable<void> refuse(StreamSocket& socket, http::status status, std::string& head,
                             ClientWatch& watch) {
  Reply reply = plainStatus(status);
  reply.keep_alive(false);
  error_code ec;
  {
    ScopedClientWait sending(watch, ClientWait::reply);
    co_await sendReply(socket, reply, false, head, watch, ec);
  }
  if (!ec) co_await lingeringClose(socket);
}

bool isMalformedRequest(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A header that could not be read: 431 for one over the limits, 400 for a
// malformed one; nothing when the client went away or the socket failed.
asio::awaitable<void> answerUnreadHeader(StreamSocket& socket, const error_code& ec,
                                         std::string& head, ClientWatch& watch) {
  if (ec == http::error::header_limit) {
    co_await refuse(socket, http::status::request_header_fields_too_large, head, watch);
  } else if (isMalformedRequest(ec)) {
    co_await refuse(socket, http::status::bad_request, head, watch);
  }
}

// What a request's header says about the reply it gets.
struct ReplyTerms {
  bool headOnly;
  unsigned version;
  bool keepAlive;
  bool expectsContinue;
};

ReplyTerms replyTermsOf(const http::request<http::empty_body>& message) {
  return ReplyTerms{
      .headOnly = message.method() == http::verb::head,
      .version = message.version(),
      .keepAlive = message.keep_alive(),
      .expectsContinue = message.version() >= 11 &&
                         beast::iequals(message[http::field::expect], "100-continue")};
}

// Fills `request` as handlers see it, its header fields taken over from
// `message`. False when the target has no path or the path does not decode.
bool takeRequest(http::request<http::empty_body>& message, Request& request) {
  std::string_view uri, rawPath, rawQuery;
  if (!splitTarget(message.target(), uri, rawPath, rawQuery)) return false;
  Result<std::string> path = percentDecode(rawPath);
  if (!path) return false;
  request.method = std::string(message.method_string());
  request.target = std::string(uri);
  request.path = std::move(*path);
  request.rawQuery = std::string(rawQuery);
  request.headers = std::move(static_cast<http::fields&>(message));
  return true;
}

// A handler that ran out of memory is answered as such, and one that failed
// otherwise with a plain 500.
Reply answerFailedHandler(const Request& request, std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::bad_alloc&) {
    logLine("http: " + loggedRequest(request) + ": " + std::string(kOutOfMemory) +
            ", answered 500");
    return writeError(fail(ErrorKind::internal, std::string(kOutOfMemory)));
  } catch (...) {
  }
  logFault("http: " + loggedRequest(request) + ": handler failed, answered 500", fault);
  return plainStatus(http::status::internal_server_error);
}

// The reply's version and connection fields: HTTP/1.0 clients are told
// keep-alive explicitly, a streamed body to them ends with the connection,
// and so does a reply whose handler said "Connection: close".
void settleConnection(Reply& reply, ReplyTerms& terms, bool streamed) {
  if ((streamed && terms.version == 10) || !reply.keep_alive()) terms.keepAlive = false;
  reply.version(11);
  reply.keep_alive(terms.keepAlive);
  if (terms.keepAlive && terms.version == 10) reply.set(http::field::connection, "keep-alive");
}

bool isPassingAcceptFailure(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec.value() == ENFILE;
}

bool sameLoop(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

asio::awaitable<void> serveRequests(StreamSocket socket, const Handler& handler,
                                    ClientTimeLimits limits, beast::flat_buffer buffer,
                                    ClientWait first);

// Serves, on this loop, a connection that another loop has let go of
// between two requests.
asio::awaitable<void> serveMovedConnection(int fd, asio::generic::stream_protocol protocol,
                                           beast::flat_buffer buffer, const Handler& handler,
                                           ClientTimeLimits limits) {
  StreamSocket socket(co_await asio::this_coro::executor);
  error_code ec;
  if (socket.assign(protocol, fd, ec); ec) {
    ::close(fd);
    co_return;
  }
  co_await serveRequests(std::move(socket), handler, limits, std::move(buffer),
                         ClientWait::nextRequest);
}

// Hands the connection over to `loop`: its descriptor leaves this loop's
// reactor for that one's, and the bytes already read go with it. False when
// the socket cannot be let go of; it then stays here.
bool moveConnection(StreamSocket& socket, beast::flat_buffer& buffer,
                    const asio::any_io_executor& loop, const Handler& handler,
                    const ClientTimeLimits& limits) {
  error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return false;
  const int fd = socket.release(ec);
  if (ec) return false;
  asio::co_spawn(loop, serveMovedConnection(fd, protocol, std::move(buffer), handler, limits),
                 LogFault{"http: connection closed after a fault"});
  return true;
}

// What a connection holds only while a request is in flight: the parsers,
// the request as handlers see it, and the reply. Between requests a
// connection holds none of it: its socket, and input it has read but not
// yet served.
struct Exchange {
  HeaderParser header;
  Request request;
  std::optional<ConnectionBody> body;
  std::optional<ConnectionClient> client;
  Reply reply;
};

// Storage for exchanges, kept by each thread for its next requests: a
// request then allocates no storage of its own, and the reply header's
// text keeps the capacity it grew to. A slot is kept by the thread that
// gives it back; each request is served on one loop, so that is the thread
// that took it.
class ExchangeSlots {
 public:
  struct Slot {
    std::optional<Exchange> exchange;
    std::string head;  // the text of the reply header
  };

  // Gives back a slot taken by take(), ending the exchange it holds.
  struct GiveBack {
    void operator()(Slot* slot) const { thisThread().keep(slot); }
  };
  using Lease = std::unique_ptr<Slot, GiveBack>;

  // A slot whose exchange is empty, for as long as the lease is held.
  static Lease take() {
    ExchangeSlots& slots = thisThread();
    if (slots.free_.empty()) return Lease(new Slot);
    Slot* slot = slots.free_.back().release();
    slots.free_.pop_back();
    return Lease(slot);
  }

 private:
  // Past this many, a freed slot is memory kept for a burst that has
  // passed; it is freed instead.
  static constexpr std::size_t kKept = 64;

  static ExchangeSlots& thisThread() {
    thread_local ExchangeSlots slots;
    return slots;
  }

  void keep(Slot* slot) {
    std::unique_ptr<Slot> owned(slot);
    owned->exchange.reset();
    if (free_.size() < kKept) free_.push_back(std::move(owned));
  }

  std::vector<std::unique_ptr<Slot>> free_;
};

// Parses the header of the next request from what `buffer` already holds,
// as Beast's header read would before reading more. False when the buffer
// ends before the header does (the rest is to be read from the socket);
// true when the header is complete or `ec` tells why it cannot be.
bool parseBufferedHeader(HeaderParser& header, beast::flat_buffer& buffer, error_code& ec) {
  header.eager(false);
  const std::size_t used = header.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec != http::error::need_more) return true;
  ec = {};
  return false;
}

// Serves the requests of a connection from `first` on: the first of a new
// connection, or the next of one that has been served elsewhere.
asio::awaitable<void> serveRequests(StreamSocket socket, const Handler& handler,
                                    ClientTimeLimits limits, beast::flat_buffer buffer,
                                    ClientWait first) {
  const metrics::OpenConnection counted;
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // For sendReply and the reads below that must not wait; asynchronous
  // operations go on as they would without it.
  socket.non_blocking(true, ec);
  buffer.max_size(kInputLimit);
  ClientWatch watch(socket, limits, first);
  bool firstRequest = first == ClientWait::firstRequest;
  for (;;) {
    if (buffer.size() == 0) {
      if (!firstRequest) watch.waitFor(ClientWait::nextRequest);
      // The loop's other ready work goes first: a client that has just had
      // its reply has seldom sent the next request yet, and a read that
      // finds nothing costs a system call.
      co_await asio::post(socket.get_executor(), asio::use_awaitable);
      // While no request has begun the connection holds no exchange and no
      // input storage: a read that finds nothing gives the buffer back and
      // waits for the socket to be readable, which costs one system call
      // (Asio re-arms the descriptor) on top of the read that found nothing.
      for (;;) {
        const std::size_t n =
            socket.read_some(buffer.prepare(beast::read_size(buffer, kChunk)), ec);
        buffer.commit(n);
        if (ec != asio::error::would_block) break;
        buffer.shrink_to_fit();
        co_await socket.async_wait(StreamSocket::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      if (ec) break;  // gone before a request began: nothing to answer
    }
    if (firstRequest) {
      watch.goOnWaitingFor(ClientWait::header);
      firstRequest = false;
    } else {
      watch.waitFor(ClientWait::header);
    }
    ExchangeSlots::Lease slot = ExchangeSlots::take();
    Exchange& exchange = slot->exchange.emplace();
    std::string& head = slot->head;
    HeaderParser& header = exchange.header;
    header.header_limit(kHeaderLimit);
    header.body_limit(boost::none);
    if (!parseBufferedHeader(header, buffer, ec)) {
      co_await http::async_read_header(socket, buffer, header,
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
    watch.waitFor(ClientWait::nothing);
    if (ec) {
      co_await answerUnreadHeader(socket, ec, head, watch);
      break;
    }
    if (auto refusal = header.hasTransferEncoding()
                           ? refusedFraming(header.get(), header.chunked())
                           : std::nullopt) {
      co_await refuse(socket, *refusal, head, watch);
      break;
    }
    ReplyTerms terms = replyTermsOf(header.get());
    Request& request = exchange.request;
    if (!takeRequest(header.get(), request)) {
      co_await refuse(socket, http::status::bad_request, head, watch);
      break;
    }

    ConnectionBody& body =
        exchange.body.emplace(socket, buffer, header, terms.expectsContinue, watch);
    request.body = &body;
    request.client = &exchange.client.emplace(socket, buffer);
    Reply& reply = exchange.reply;
    try {
      reply = co_await handler(request);
    } catch (...) {
      reply = answerFailedHandler(request, std::current_exception());
      terms.keepAlive = false;
    }
    // A body cut off by its limit ends the request: whatever the handler
    // made of the failed read goes nowhere.
    if (watch.cut()) break;

    const bool bodyLeft = !body.finished() && !body.dropArrivedRest();
    if (bodyLeft) terms.keepAlive = false;
    const bool streamed = request.replyStream && !terms.headOnly;
    settleConnection(reply, terms, streamed);
    {
      ScopedClientWait sending(watch, ClientWait::reply);
      if (streamed) {
        co_await sendStream(socket, reply, *request.replyStream, terms.version >= 11, head, watch,
                            ec);
      } else {
        co_await sendReply(socket, reply, terms.headOnly, head, watch, ec);
      }
    }
    if (!ec && bodyLeft) co_await lingeringClose(socket);
    if (ec || !terms.keepAlive) break;
    const std::optional<asio::any_io_executor> homeLoop = std::move(request.homeLoop);
    slot.reset();
    if (homeLoop && !sameLoop(*homeLoop, socket.get_executor()) &&
        moveConnection(socket, buffer, *homeLoop, handler, limits)) {
      co_return;
    }
  }
  socket.shutdown(StreamSocket::shutdown_send, ec);
}

}  // namespace

asio::awaitable<void> serveConnection(StreamSocket socket, const Handler& handler,
                                      ClientTimeLimits limits) {
  return serveRequests(std::move(socket), handler, limits, {}, ClientWait::firstRequest);
}

void runLoop(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      logFault("event loop: a handler failed, the loop runs on", std::current_exception());
    }
  }
}

Result<tcp::acceptor> listenTcp(asio::io_context& io, const std::string& host,
                                const std::string& port) {
  const std::string address = host + ":" + port;
  std::int64_t number = -1;
  bool digits = !port.empty();
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (digits && port.size() <= 5) number = std::stoll(port);
  if (number < 0 || number > 65535)
    return fail(ErrorKind::internal, "listen tcp " + address + ": unknown port");

  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return fail(ErrorKind::internal, "listen tcp " + address + ": " + ec.message());
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(number));
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    return fail(ErrorKind::internal, "listen tcp " + address + ": socket: " + osReason(ec.value()));
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) {
    return fail(ErrorKind::internal, "listen tcp " + address + ": bind: " + osReason(ec.value()));
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return fail(ErrorKind::internal, "listen tcp " + address + ": listen: " + osReason(ec.value()));
  }
  return acceptor;
}

EventLoops::EventLoops(unsigned count) {
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    // Each loop is run by exactly one thread.
    loops_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*loops_.back()));
    // A loop makes its reactor's descriptors (epoll, timer, wake-up) on its
    // first timer or socket. Made now, the service holds the same set of
    // descriptors from start on, however its connections have been spread.
    asio::steady_timer{*loops_.back()};
  }
}

unsigned EventLoops::countFor(std::size_t cpus) {
  return static_cast<unsigned>(std::clamp<std::size_t>(cpus, 2, 5) - 1);
}

asio::any_io_executor EventLoops::next() {
  auto& loop = *loops_[next_];
  next_ = (next_ + 1) % loops_.size();
  return loop.get_executor();
}

void EventLoops::run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    threads.emplace_back([loop = loops_[i].get()] { runLoop(*loop); });
  }
  runLoop(*loops_.front());
  for (auto& thread : threads) thread.join();
}

asio::awaitable<Error> serve(tcp::acceptor& acceptor, const Handler& handler,
                             EventLoops& loops, ClientTimeLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto delay = std::chrono::milliseconds(5);
  for (;;) {
    error_code ec;
    tcp::socket socket(loops.next());
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    const bool descriptorsShort = ec == asio::error::no_descriptors || ec.value() == ENFILE;
    ClientWatch::noteDescriptorShortage(descriptorsShort);
    if (ec && isPassingAcceptFailure(ec)) {
      asio::steady_timer timer(executor, delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
      continue;
    }
    if (ec) co_return fail(ErrorKind::internal, "accept tcp: " + osReason(ec.value()));
    delay = std::chrono::milliseconds(5);
    auto loop = socket.get_executor();
    asio::co_spawn(loop, serveConnection(StreamSocket(std::move(socket)), handler, limits),
                   LogFault{"http: connection closed after a fault"});
  }
}

const std::string& httpDateNow() {
  return perSecondText([](std::time_t now) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                  utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return std::string(buf);
  });
}

}  // namespace nv
