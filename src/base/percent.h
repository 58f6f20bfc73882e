// Percent-decoding (RFC 3986), shared by the router, the query parser and the
// home-drive sandbox.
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

// `text` between double quotes with '"' and '\\' escaped, control characters
// as \a \b \f \n \r \t \v or \xNN, and bytes that are not valid UTF-8 as \xNN.
std::string quoted(std::string_view text);

}  // namespace nv
