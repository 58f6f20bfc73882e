// Percent-decoding and -encoding (RFC 3986), shared by the router, the
// request log, the query parser and the home-drive sandbox.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nv {

enum class PlusSign { kKeep, kAsBlank };

// Decodes every "%" followed by two hexadecimal digits (either case) into the
// byte they denote, in one pass; every other byte is copied unchanged, "+"
// too unless `plus` is kAsBlank (form style). A "%" without two hexadecimal
// digits fails with `invalid URL escape "%zz"`, quoting the "%" and at most
// the two bytes after it.
Result<std::string> percentDecode(std::string_view text, PlusSign plus = PlusSign::kKeep);

// `path` escaped for a Location header or a link: bytes outside the
// unreserved set and "/$&+,:;=@" are written as %XX (upper-case hex).
std::string escapePath(std::string_view path);

// A request path as sent, in escaped form, for the log. Escapes ("%" and two
// hexadecimal digits) and the bytes that may stand in a path unescaped (the
// unreserved set, "!$&'()*+,;=:@/", and "[" and "]", which browsers send
// unescaped) stay as sent; every other byte, a "%" that begins no escape
// included, is written as %XX (upper-case hex). So a path sent escaped is
// kept byte for byte, and the result decodes to the bytes that were sent.
std::string escapeSentPath(std::string_view path);

// `text` between double quotes with '"' and '\\' escaped, control characters
// as \a \b \f \n \r \t \v or \xNN, and bytes that are not valid UTF-8 as \xNN.
std::string quoted(std::string_view text);

}  // namespace nv
