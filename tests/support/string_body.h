// In-process handler tests: a request body held in a string, and a way to
// run a handler to completion without a socket.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "http/request.h"

namespace nv::test {

// A body that is all there at once; readAll applies the size limit.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}

  boost::asio::awaitable<Result<std::string>> readAll(std::int64_t limit) override {
    const auto max = static_cast<std::uint64_t>(limit < 0 ? 0 : limit);
    if (body_.size() > max) co_return fail(ErrorKind::clientInput, "http: request body too large");
    co_return std::move(body_);
  }

 private:
  std::string body_;
};

// A request as the server would hand it to a handler.
struct TestRequest {
  explicit TestRequest(std::string method, std::string path, std::string rawQuery = "",
                       std::string content = "")
      : body(std::move(content)) {
    request.method = std::move(method);
    request.path = std::move(path);
    request.rawQuery = std::move(rawQuery);
    request.target = request.path + (request.rawQuery.empty() ? "" : "?" + request.rawQuery);
    request.body = &this->body;
  }
  StringBody body;
  Request request;
};

// Runs `handler` on `request` on a private io_context and returns its reply.
inline Reply runHandler(const Handler& handler, Request& request) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, handler(request), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace nv::test
