// parseJson against Boost.JSON's document parser: both accept the same texts,
// and the trees agree: kinds, texts, numbers (whose kept text reads back as
// the same number, to rounding), arrays element by element, and objects member by member,
// where a repeated name must be kept in text order in parseJson's tree and
// its last value is the one Boost.JSON keeps. And the one-walk reader of
// MCP messages (readJsonMessage) against parseJson on the same text: the
// same failures with the same messages, and the same tree, to every field.
#include <cmath>
#include <cstdint>
#include <string>

#include "boost_json.h"
#include "check.h"
#include "json/json_scan.h"

namespace {

using Kind = nv::JsonNode::Kind;
using NumberKind = nv::JsonNode::NumberKind;

std::string_view gInput;  // the input being checked, for the failure report

void checkSame(const nv::JsonNode& node, const boost::json::value& value);

void checkNumber(const nv::JsonNode& node, const boost::json::value& value) {
  const auto alone = nv::fuzz::parseWithBoost(node.text);
  NV_FUZZ_CHECK(alone.has_value() && alone->kind() == value.kind(), gInput);
  switch (node.numberKind) {
    case NumberKind::kInt64:
      NV_FUZZ_CHECK(value.is_int64() && value.get_int64() == node.int64, gInput);
      NV_FUZZ_CHECK(alone->get_int64() == node.int64, gInput);
      break;
    case NumberKind::kUint64:
      NV_FUZZ_CHECK(value.is_uint64() && alone->get_uint64() == value.get_uint64(), gInput);
      break;
    case NumberKind::kDouble: {
      NV_FUZZ_CHECK(value.is_double(), gInput);
      // Boost.JSON 1.81 rounds a long fraction by its place in the input,
      // so the same text may come out an ulp or two apart; it reads 0e2014
      // as NaN.
      const double a = alone->get_double();
      const double b = value.get_double();
      NV_FUZZ_CHECK(
          a == b || (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= 1e-12 * std::fabs(a),
          gInput);
      break;
    }
  }
}

void checkObject(const nv::JsonNode& node, const boost::json::object& object) {
  std::size_t firstOccurrences = 0;
  for (std::size_t i = 0; i < node.members.size(); ++i) {
    const nv::JsonMember& member = node.members[i];
    const auto* kept = object.if_contains(member.name);
    NV_FUZZ_CHECK(kept != nullptr, gInput);
    bool seenBefore = false;
    bool seenAfter = false;
    for (std::size_t j = 0; j < node.members.size(); ++j) {
      if (node.members[j].name != member.name) continue;
      seenBefore = seenBefore || j < i;
      seenAfter = seenAfter || j > i;
    }
    if (!seenBefore) {
      // Boost.JSON keeps names in the order of their first occurrence.
      NV_FUZZ_CHECK(
          (object.begin() + static_cast<std::ptrdiff_t>(firstOccurrences))->key() == member.name,
          gInput);
      ++firstOccurrences;
    }
    if (!seenAfter) checkSame(member.value, *kept);
  }
  NV_FUZZ_CHECK(firstOccurrences == object.size(), gInput);
}

void checkSame(const nv::JsonNode& node, const boost::json::value& value) {
  switch (node.kind) {
    case Kind::kNull:
      NV_FUZZ_CHECK(value.is_null(), gInput);
      break;
    case Kind::kBool:
      NV_FUZZ_CHECK(value.is_bool() && value.get_bool() == node.boolean, gInput);
      break;
    case Kind::kNumber:
      checkNumber(node, value);
      break;
    case Kind::kString:
      NV_FUZZ_CHECK(value.is_string() && std::string_view(value.get_string()) == node.text, gInput);
      break;
    case Kind::kArray: {
      NV_FUZZ_CHECK(value.is_array() && value.get_array().size() == node.items.size(), gInput);
      for (std::size_t i = 0; i < node.items.size(); ++i)
        checkSame(node.items[i], value.get_array()[i]);
      break;
    }
    case Kind::kObject:
      NV_FUZZ_CHECK(value.is_object(), gInput);
      checkObject(node, value.get_object());
      break;
  }
  NV_FUZZ_CHECK(node.kind == Kind::kArray || node.items.empty(), gInput);
  NV_FUZZ_CHECK(node.kind == Kind::kObject || node.members.empty(), gInput);
}

void checkFailure(const std::string& message, std::string_view text) {
  if (message == "unexpected end of JSON input" || message == "exceeded max depth") return;
  NV_FUZZ_CHECK(message.starts_with("invalid character '"), text);
  if (const auto at = message.find("' at offset "); at != std::string::npos) {
    const std::size_t offset = std::stoul(message.substr(at + 12));
    NV_FUZZ_CHECK(offset < text.size(), text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  gInput = text;
  const auto parsed = nv::parseJson(text);
  const auto reference = nv::fuzz::parseWithBoost(text);
  NV_FUZZ_CHECK(parsed.has_value() == reference.has_value(), text);
  const auto read = nv::readJsonMessage(text);
  NV_FUZZ_CHECK(read.has_value() == parsed.has_value(), text);
  if (parsed) {
    checkSame(*parsed, *reference);
    NV_FUZZ_CHECK(read->tree == *parsed, text);
  } else {
    checkFailure(parsed.error().message, text);
    NV_FUZZ_CHECK(read.error().message == parsed.error().message, text);
  }
  return 0;
}
