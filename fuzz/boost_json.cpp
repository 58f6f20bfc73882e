/*
 * Parses text with Boost.JSON and counts object members in either kind of tree, so that unequal
 * counts for one text reveal a repeated name that Boost.JSON folded.
 */
#include "boost_json.h"

#include <boost/json/parse.hpp>

namespace nv::fuzz {

std::optional<boost::json::value> parseWithBoost(std::string_view text) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = kMaxJsonDepth;
  boost::system::error_code ec;
  const std::optional<std::string> readable = boostReadableText(text);
  // The argument is a view into `readable` when that holds a text, so `readable` must outlive the
  // parse.
  boost::json::value value = boost::json::parse(readable ? *readable : text, ec, {}, options);
  if (ec) return std::nullopt;
  return value;
}

std::size_t memberCount(const JsonNode& node) {
  std::size_t count = node.members.size();
  for (const JsonNode& item : node.items) count += memberCount(item);
  for (const JsonMember& member : node.members) count += memberCount(member.value);
  return count;
}

// For {"a":{"b":1},"a":2} this gives 1, as only the last "a" is left; the JsonNode overload gives
// 3.
std::size_t memberCount(const boost::json::value& value) {
  std::size_t count = 0;
  if (const auto* array = value.if_array()) {
    for (const auto& item : *array) count += memberCount(item);
  } else if (const auto* object = value.if_object()) {
    count = object->size();
    for (const auto& member : *object) count += memberCount(member.value());
  }
  return count;
}

}  // namespace nv::fuzz
