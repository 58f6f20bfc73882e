// Reading request bodies and writing replies: the helpers every endpoint
// uses, so that every endpoint reads and answers alike.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json_in.h"
#include "http/request.h"

namespace nv {

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kMarkdownType = "text/markdown; charset=utf-8";
inline constexpr std::string_view kEventStreamType = "text/event-stream";

// The whole body, at most `maxBodyBytes` bytes (readAll's contract).
boost::asio::awaitable<Result<std::string>> readBody(Request& request, std::int64_t maxBodyBytes);

// readBody, then decodeRecord (an empty body decodes as "{}").
boost::asio::awaitable<Result<>> readJSON(Request& request, std::int64_t maxBodyBytes,
                                          std::span<const JsonField> fields);

// A complete reply: Content-Type and an exact Content-Length, nothing else.
Reply writeBytes(unsigned status, std::string_view contentType, ChunkedBytes body);

// writeBytes for text content (the landing page, the HTML preview).
Reply writeText(unsigned status, std::string_view contentType, ChunkedBytes text);

// `value` encoded by the JSON output rules, as application/json. Should the
// encoding itself fail, the reply is 500 with the fixed 41-byte fallback.
Reply writeJSON(unsigned status, const boost::json::value& value);

// A body already encoded by the JSON output rules, as application/json; for
// replies whose members keep a declared order or hold raw JSON.
Reply writeEncodedJSON(unsigned status, ChunkedBytes json);

// The failure form of the status reply: {"error":message,"ok":false}.
Reply writeError(unsigned status, std::string_view message);

// The failure form of the status reply for `error`, with the status of its
// kind (replyCodesOf). A busy one also carries "Retry-After: 1": the request
// was not served because what it needs is busy, and the same request may
// succeed a moment later.
Reply writeError(const Error& error);

// A reply with a status and no body (Content-Length 0, no Content-Type).
Reply writeStatus(unsigned status);

}  // namespace nv
