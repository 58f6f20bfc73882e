// Every kind of failure answers with one HTTP status and one JSON-RPC code,
// whoever reports it.
#include <gtest/gtest.h>

#include "http/reply.h"

namespace nv {
namespace {

TEST(ErrorReply, EachKindHasOneStatusAndOneCode) {
  const struct {
    ErrorKind kind;
    unsigned httpStatus;
    int jsonRpcCode;
    // True for busy alone: unavailable is a 503 as well, but its reply must carry no Retry-After.
    bool retryAfter;
  } cases[] = {
      {ErrorKind::clientInput, 400, -32602, false}, {ErrorKind::busy, 503, -32603, true},
      {ErrorKind::toolFailure, 400, -32603, false}, {ErrorKind::internal, 500, -32603, false},
      {ErrorKind::unavailable, 503, -32603, false}, {ErrorKind::cancelled, 400, -32603, false},
  };
  // The rows are listed by hand, so a new kind goes unchecked until it gets one.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(replyCodesOf(c.kind).httpStatus, c.httpStatus);
    EXPECT_EQ(replyCodesOf(c.kind).jsonRpcCode, c.jsonRpcCode);
    const Reply reply = writeError(fail(c.kind, "what went wrong"));
    EXPECT_EQ(reply.result_int(), c.httpStatus);
    // Beast gives an empty string for a field that is not set, so the empty case expects no
    // Retry-After at all.
    EXPECT_EQ(reply[boost::beast::http::field::retry_after], c.retryAfter ? "1" : "");
  }
}

}  // namespace
}  // namespace nv
