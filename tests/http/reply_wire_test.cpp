/*
 * Checks that a reply laid out as a list of buffers yields the same bytes as Beast's serializer,
 * and that the body is not copied on the way. The tests lay a reply out with a head string they
 * supply, then either join the buffers into one string or compare their addresses. The buffers own
 * nothing, so both the reply and the head string must outlive them.
 */
#include "http/reply_wire.h"

#include <gtest/gtest.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

namespace nv {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kDate = "Wed, 16 Dec 2026 11:40:00 GMT";

std::string bytesOf(const ReplyBuffers& buffers) {
  std::string wire;
  for (const auto& buffer : buffers) {
    wire.append(static_cast<const char*>(buffer.data()), buffer.size());
  }
  return wire;
}

// What Beast's own serializer sends for the same message, with the Date set
// as the server used to set it.
std::string serializedByBeast(const Reply& reply, bool headOnly) {
  http::response<http::string_body> message{reply.base(), reply.body().str()};
  // This replaces a Date the reply already carries, so the "own date" case expects kDate to win
  // over its own value.
  message.set(http::field::date, kDate);
  http::response_serializer<http::string_body> serializer(message);
  std::string wire;
  boost::system::error_code ec;
  while (!serializer.is_done()) {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      const std::size_t before = wire.size();
      wire.append(boost::asio::buffers_begin(buffers), boost::asio::buffers_end(buffers));
      // The serializer must be told how many bytes were taken, or it would offer them again; the
      // growth of the string gives that number.
      serializer.consume(wire.size() - before);
    });
    if (ec) return "error: " + ec.message();
  }
  // The 4 keeps the blank line that ends the head.
  if (headOnly) wire.resize(wire.find("\r\n\r\n") + 4);
  return wire;
}

std::string sequence(std::size_t size) {
  std::string bytes(size, '\0');
  // The pattern repeats every 23 bytes, so a lost or swapped piece shows unless its shift is a
  // multiple of 23.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

TEST(ReplyWire, SendsTheBytesBeastsSerializerSends) {
  struct Case {
    const char* name;
    Reply reply;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, unsigned status, std::size_t bodySize) -> Reply& {
    Reply reply{static_cast<http::status>(status), 11};
    ChunkedBytes body;
    const std::string bytes = sequence(bodySize);
    for (std::size_t at = 0; at < bodySize; at += 70001) body.append(bytes.substr(at, 70001));
    reply.body() = std::move(body);
    reply.content_length(bodySize);
    cases.push_back({name, std::move(reply)});
    // The reference is good only until the next add, which may move the vector's elements.
    return cases.back().reply;
  };
  add("empty 204", 204, 0);
  add("json", 200, 131).set(http::field::content_type, "application/json; charset=utf-8");
  add("many blocks", 200, 8 * ChunkedBytes::kMaxChunk + 3);
  add("unknown status", 599, 3);
  add("custom reason", 200, 1).reason("Fine");
  add("closing", 400, 12).keep_alive(false);
  {
    Reply& reply = add("HTTP/1.0 keep-alive", 200, 2);
    reply.set(http::field::connection, "keep-alive");
    reply.insert("X-Repeated", "one");
    reply.insert("X-Repeated", "two");
  }
  add("own date", 200, 4).set(http::field::date, "Thu, 01 Jan 1970 00:00:00 GMT");

  for (const bool headOnly : {false, true}) {
    for (const Case& c : cases) {
      // Declared outside the call because the first buffer points into it while bytesOf reads.
      std::string head;
      EXPECT_EQ(bytesOf(layOutReply(c.reply, kDate, headOnly, head)),
                serializedByBeast(c.reply, headOnly))
          << c.name << (headOnly ? " (HEAD)" : "");
    }
  }
}

TEST(ReplyWire, PointsIntoTheBodyWithoutCopyingIt) {
  Reply reply{http::status::ok, 11};
  reply.body().append(sequence(3 * ChunkedBytes::kMaxChunk));
  std::string head = "left over from the last reply";
  const ReplyBuffers buffers = layOutReply(reply, kDate, false, head);
  // An ASSERT, since the loop below indexes one buffer per block after the head.
  ASSERT_EQ(buffers.size(), 1 + reply.body().blocks().size());
  EXPECT_EQ(buffers[0].data(), head.data());
  for (std::size_t i = 0; i < reply.body().blocks().size(); ++i) {
    EXPECT_EQ(buffers[i + 1].data(), reply.body().blocks()[i].data());
  }
}

}  // namespace
}  // namespace nv
