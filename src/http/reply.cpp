/*
 * Readers pull the request body and hand failures back as results, while writers build the
 * replies. Content replies meet in writeBytes, which sets their type and length. Errors are first
 * turned into JSON by writeJSON; writeStatus builds its bodiless reply by itself.
 */
#include "http/reply.h"

#include <boost/json/object.hpp>
#include <exception>

#include "json/json_out.h"

namespace nv {

namespace http = boost::beast::http;

boost::asio::awaitable<Result<std::string>> readBody(Request& request, std::int64_t maxBodyBytes) {
  co_return co_await request.body->readAll(maxBodyBytes);
}

boost::asio::awaitable<Result<>> readJSON(Request& request, std::int64_t maxBodyBytes,
                                          std::span<const JsonField> fields) {
  auto body = co_await readBody(request, maxBodyBytes);
  // A failed read ends here with its own error, before decodeRecord is called.
  if (!body) co_return body.error();
  co_return decodeRecord(*body, fields);
}

Reply writeBytes(unsigned status, std::string_view contentType, ChunkedBytes body) {
  // Beast counts a version as major times ten plus minor, so 11 is HTTP/1.1.
  Reply reply{static_cast<http::status>(status), 11};
  reply.set(http::field::content_type, contentType);
  reply.body() = std::move(body);
  // Measured on the stored body, because `body` has been moved from.
  reply.content_length(reply.body().size());
  return reply;
}

Reply writeText(unsigned status, std::string_view contentType, ChunkedBytes text) {
  return writeBytes(status, contentType, std::move(text));
}

Reply writeJSON(unsigned status, const boost::json::value& value) {
  std::string encoded;
  try {
    // Encoding ends before a reply exists, so a throw cannot leave the caller's status on a
    // partial body.
    encoded = encodeJson(value);
  } catch (const std::exception&) {
    return writeBytes(500, kJsonType, R"({"ok":false,"error":"json encode failed"})");
  }
  return writeBytes(status, kJsonType, std::move(encoded));
}

Reply writeEncodedJSON(unsigned status, ChunkedBytes json) {
  return writeBytes(status, kJsonType, std::move(json));
}

Reply writeError(unsigned status, std::string_view message) {
  return writeJSON(status, boost::json::object{{"ok", false}, {"error", message}});
}

Reply writeError(const Error& error) {
  Reply reply = writeError(replyCodesOf(error.kind).httpStatus, error.message);
  if (error.kind == ErrorKind::busy) reply.set(http::field::retry_after, "1");
  return reply;
}

Reply writeStatus(unsigned status) {
  Reply reply{static_cast<http::status>(status), 11};
  reply.content_length(0);
  return reply;
}

}  // namespace nv
