// The body of every reply: a ChunkedBytes, sent block by block as it lies,
// with no copy into a single buffer (http/reply_wire.h lays it out). Its
// Content-Length is its size.
#pragma once

#include <cstdint>

#include "base/chunked_bytes.h"

namespace nv {

struct ReplyBody {
  using value_type = ChunkedBytes;

  static std::uint64_t size(const value_type& body) { return body.size(); }
};

}  // namespace nv
