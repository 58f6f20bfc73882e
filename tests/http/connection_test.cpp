// Fault containment at the edge of the server: a connection served over a
// socket pair, and an event loop whose handler throws.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace nv {
namespace {

namespace asio = boost::asio;

// Both ends of a connected socket pair on `io`.
std::pair<StreamSocket, StreamSocket> socketPair(asio::io_context& io) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const asio::generic::stream_protocol local(AF_UNIX, 0);
  return {StreamSocket(io, local, fds[0]), StreamSocket(io, local, fds[1])};
}

// Everything the server end wrote until it closed.
std::string readToEnd(StreamSocket& client) {
  std::string out;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(out), ec);
  EXPECT_EQ(ec, asio::error::eof);
  return out;
}

TEST(Connection, AHandlerThatThrowsGets500AndTheConnectionCloses) {
  asio::io_context io;
  auto [server, client] = socketPair(io);
  int calls = 0;
  const Handler throwing = [&calls](Request&) -> asio::awaitable<Reply> {
    ++calls;
    throw std::runtime_error("handler broke");
    co_return Reply{};
  };
  bool ended = false;
  std::exception_ptr escaped;
  asio::co_spawn(io, serveConnection(std::move(server), throwing, ClientTimeLimits{}),
                 [&](std::exception_ptr e) {
                   ended = true;
                   escaped = e;
                 });
  // A second request behind the first is never served.
  asio::write(client, asio::buffer(std::string("GET /\xC3\xA9 HTTP/1.1\r\nHost: x\r\n\r\n"
                                               "GET /b HTTP/1.1\r\nHost: x\r\n\r\n")));
  testing::internal::CaptureStderr();
  io.run();
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(ended);
  EXPECT_FALSE(escaped);
  EXPECT_EQ(calls, 1);
  const std::string reply = readToEnd(client);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n500 Internal Server Error")) << reply;
  EXPECT_TRUE(log.ends_with(" http: GET /%C3%A9: handler failed, answered 500: handler broke\n"))
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// A chunk-size line is parsed only once it is whole, so a client that never
// ends one must not make the connection buffer its input without end: the
// body read fails at a bounded size and the connection closes.
TEST(Connection, AnEndlessChunkLineIsCutOffAtABoundedSize) {
  asio::io_context io;
  auto [server, client] = socketPair(io);
  std::string bodyError;
  const Handler reading = [&bodyError](Request& request) -> asio::awaitable<Reply> {
    auto body = co_await request.body->readAll(std::int64_t{1} << 30);
    if (!body) bodyError = body.error().message;
    co_return Reply{};
  };
  asio::co_spawn(io, serveConnection(std::move(server), reading, ClientTimeLimits{}),
                 asio::detached);

  // Endless as far as the server can tell: 8 MiB of one chunk extension,
  // and the client never closes its side before it has the reply.
  const std::string request =
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
      std::string(8 << 20, 'a');
  std::string reply;
  asio::steady_timer watchdog(io, std::chrono::seconds(20));
  watchdog.async_wait([&io](boost::system::error_code) { io.stop(); });
  asio::async_write(client, asio::buffer(request), [](boost::system::error_code, std::size_t) {});
  asio::async_read(client, asio::dynamic_buffer(reply),
                   [&](boost::system::error_code, std::size_t) {
                     watchdog.cancel();
                     client.close();
                   });
  io.run();

  EXPECT_FALSE(bodyError.empty());
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
}

// A connection between requests waits with nothing read; a request whose
// header comes in pieces, whatever the cut, is served as if it had come
// whole, and so is the one behind it on the same connection.
TEST(Connection, AHeaderThatComesInPiecesIsServedAsIfWhole) {
  const std::string first = "GET /a?q=1 HTTP/1.1\r\nHost: x\r\nX-Long: " +
                            std::string(700, 'v') + "\r\n\r\n";
  const std::string second = "HEAD /b HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::size_t cuts[] = {1, 3, 12, first.find("X-Long"), first.size() - 2,
                              first.size() - 1};
  for (const std::size_t cut : cuts) {
    asio::io_context io;
    auto [server, client] = socketPair(io);
    std::vector<std::string> seen;
    const Handler recording = [&seen](Request& request) -> asio::awaitable<Reply> {
      seen.push_back(request.method + " " + request.target + " " +
                     std::to_string(request.headers["X-Long"].size()));
      Reply reply{boost::beast::http::status::ok, 11};
      reply.content_length(0);
      co_return reply;
    };
    asio::co_spawn(io, serveConnection(std::move(server), recording, ClientTimeLimits{}),
                   asio::detached);
    io.poll();  // the server waits for a request before any byte has come
    asio::write(client, asio::buffer(first.substr(0, cut)));
    io.poll();
    EXPECT_TRUE(seen.empty()) << "cut at " << cut;
    asio::write(client, asio::buffer(first.substr(cut) + second.substr(0, 5)));
    io.poll();
    asio::write(client, asio::buffer(second.substr(5)));
    io.poll();
    client.shutdown(StreamSocket::shutdown_send);
    io.run();

    EXPECT_EQ(seen, (std::vector<std::string>{"GET /a?q=1 700", "HEAD /b 0"})) << "cut at " << cut;
    const std::string replies = readToEnd(client);
    constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\n";
    std::size_t statusLines = 0;
    for (auto at = replies.find(kOk); at != std::string::npos; at = replies.find(kOk, at + 1)) {
      ++statusLines;
    }
    EXPECT_TRUE(replies.starts_with(kOk)) << replies;
    EXPECT_EQ(statusLines, 2u) << replies;
  }
}

// A reply stream that gives 64 KiB pieces without end, and tells when it
// has been let go of.
class EndlessStream final : public ReplyStream {
 public:
  explicit EndlessStream(bool& released) : released_(released) {}
  ~EndlessStream() override { released_ = true; }

  asio::awaitable<std::optional<std::string>> next() override {
    co_return std::string(64 * 1024, 'e');
  }

 private:
  bool& released_;
};

// A client that stops taking an event stream is cut off at the reply stall
// limit, as if it had gone: the connection ends and the stream is let go of.
TEST(Connection, AStreamTheClientStopsTakingEndsAtTheStallLimit) {
  asio::io_context io;
  auto [server, client] = socketPair(io);
  bool released = false;
  const Handler streaming = [&released](Request& request) -> asio::awaitable<Reply> {
    request.replyStream = std::make_shared<EndlessStream>(released);
    Reply reply{boost::beast::http::status::ok, 11};
    co_return reply;
  };
  ClientTimeLimits limits;
  limits.replyStall = std::chrono::seconds(1);
  bool ended = false;
  asio::co_spawn(io, serveConnection(std::move(server), streaming, limits),
                 [&ended](std::exception_ptr) { ended = true; });
  asio::write(client, asio::buffer(std::string("GET /events HTTP/1.1\r\nHost: x\r\n\r\n")));
  asio::steady_timer watchdog(io, std::chrono::seconds(60));
  watchdog.async_wait([&io](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  while (!ended && !io.stopped()) io.run_one();
  watchdog.cancel();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(released);
}

TEST(EventLoop, AnExceptionOutOfAHandlerIsLoggedAndTheLoopRunsOn) {
  asio::io_context loop;
  bool later = false;
  asio::post(loop, [] { throw std::length_error("field value too large"); });
  asio::post(loop, [] { throw 42; });
  asio::post(loop, [&later] { later = true; });
  testing::internal::CaptureStderr();
  runLoop(loop);
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(later);
  EXPECT_NE(log.find(" event loop: a handler failed, the loop runs on: field value too large\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" event loop: a handler failed, the loop runs on: unknown exception\n"),
            std::string::npos)
      << log;
}

TEST(EventLoops, LeaveOneCpuToTheWorkTheyStartAndNeverNumberNone) {
  const struct {
    std::size_t cpus;
    unsigned loops;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 4}, {64, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(EventLoops::countFor(c.cpus), c.loops) << c.cpus << " CPUs";
  }
}

}  // namespace
}  // namespace nv
