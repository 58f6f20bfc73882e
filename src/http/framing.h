// How a request's body is framed, judged from its header before any of the
// body is read (RFC 9112, sections 6.1 and 6.3).
//
// The server reads a body by Content-Length or as chunked, and nothing else.
// A Transfer-Encoding that it does not take apart exactly as the client
// meant would leave the body to be read as the next request (a request
// smuggled in a body), so every other use of the field is refused and the
// connection closed.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>

namespace nv {

// The status that refuses the request's framing, or nullopt when its body
// can be read as framed. `parsedChunked` tells whether the parser frames the
// body as chunked. With no Transfer-Encoding, Content-Length frames the body
// (the parser refuses a faulty one). Otherwise:
// - 400 for Transfer-Encoding on HTTP/1.0, beside Content-Length, with
//   chunked anywhere but last, or when it is no list of codings;
// - 501 for any other coding than a lone chunked (gzip, identity, an
//   unknown one, chunked with parameters, also before a final chunked);
// - 400 when the field names a lone chunked that the parser did not take
//   as chunked, so that the two can never disagree on where a body ends.
std::optional<boost::beast::http::status> refusedFraming(
    const boost::beast::http::request_header<>& header, bool parsedChunked);

}  // namespace nv
