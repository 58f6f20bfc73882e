// The service's JSON output rules, in one place.
//
// Output is compact with no trailing line break. Object members come out in
// ascending byte order of their names. Strings escape '"' and '\\', use
// \b \f \n \r \t, write other control characters as \u00xx (lower-case hex),
// write '<' '>' '&' as \u003c \u003e \u0026 and U+2028 U+2029 as \u2028
// \u2029, and replace each byte that is not part of valid UTF-8 with \ufffd.
// Everything else, non-ASCII letters included, is written as it is.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace nv {

// Appends `text` as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view text);

// Appends `value` by the rules above. Doubles, which no reply of the service
// holds, are written in the shortest form that reads back the same.
void appendJson(std::string& out, const boost::json::value& value);

// `value` encoded by the rules above.
std::string encodeJson(const boost::json::value& value);

}  // namespace nv
