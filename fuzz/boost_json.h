// Boost.JSON's own document model as the second opinion on parseJson: the
// same grammar, a different tree builder.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "json/json_in.h"

namespace nv::fuzz {

// `text` parsed into a boost::json::value with the service's options
// (invalid UTF-8 allowed, at most 1000 levels), in the form Boost.JSON
// takes of what RFC 8259 allows and it refuses (boostReadableText: lone
// surrogate escapes, exponents past an int); nullopt when it fails.
// Boost.JSON keeps one member per name: the last value, at the place of the
// first occurrence.
std::optional<boost::json::value> parseWithBoost(std::string_view text);

// The number of object members in the whole tree.
std::size_t memberCount(const JsonNode& node);
std::size_t memberCount(const boost::json::value& value);

}  // namespace nv::fuzz
