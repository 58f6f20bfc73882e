/*
 * Composes a reply's header as text in the caller's string, then lists that text and the body's
 * blocks as buffers, in sending order, without joining them.
 */
#include "http/reply_wire.h"

namespace nv {

namespace http = boost::beast::http;

ReplyBuffers layOutReply(const Reply& reply, std::string_view date, bool headOnly,
                         std::string& head) {
  const unsigned version = reply.version();
  const unsigned code = reply.result_int();
  head.clear();
  head += "HTTP/";
  head += static_cast<char>('0' + version / 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  // The code's three digits, as for 404: 404 / 100 is 4, 40 % 10 is 0 and 404 % 10 is 4.
  head += static_cast<char>('0' + code / 100);
  head += static_cast<char>('0' + code / 10 % 10);
  head += static_cast<char>('0' + code % 10);
  head += ' ';
  const std::string_view reason = reply.reason();
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& field : reply.base()) {
    if (field.name() == http::field::date) continue;
    const std::string_view name = field.name_string();
    const std::string_view value = field.value();
    head.append(name.data(), name.size());
    head += ": ";
    head.append(value.data(), value.size());
    head += "\r\n";
  }
  head += "Date: ";
  head += date;
  head += "\r\n\r\n";

  ReplyBuffers buffers;
  // Taken only once the header text is complete: a later append could move the string's bytes and
  // leave this buffer dangling.
  buffers.push_back(boost::asio::buffer(head));
  if (!headOnly) {
    for (const ChunkedBytes::Block& block : reply.body().blocks()) {
      buffers.push_back(boost::asio::buffer(block.data(), block.size()));
    }
  }
  return buffers;
}

}  // namespace nv
