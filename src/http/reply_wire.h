// The bytes a reply goes out as: its header written out as text, followed
// by the body's blocks as they lie, for one gather write.
//
// Beast's serializer hands a message to the socket through layers of buffer
// views; for the small replies most requests get, walking those costs more
// than everything else the service does for the request. The bytes here are
// exactly the serializer's for the same message (the tests compare the two).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/container/small_vector.hpp>
#include <string>
#include <string_view>

#include "http/request.h"

namespace nv {

// Most replies are a header and one block; longer bodies spill to the heap.
using ReplyBuffers = boost::container::small_vector<boost::asio::const_buffer, 8>;

// Writes into `head` (cleared first, its capacity kept) the status line and
// header fields of `reply` in their order, then "Date: `date`", then the
// blank line; a Date field of `reply` itself is left out, so the server's
// date is the one sent. Returns `head` followed by the body's blocks, or
// `head` alone when `headOnly` (the reply to HEAD). The buffers point into
// `head` and `reply`, and stay valid while neither is changed or goes.
ReplyBuffers layOutReply(const Reply& reply, std::string_view date, bool headOnly,
                         std::string& head);

}  // namespace nv
