// JSON input: one parse that keeps every member in text order, duplicates
// included, and the binding of request bodies to the service's records.
//
// Boost.JSON's value type folds repeated member names into one, but the
// service must know them: request records take the last of several names
// that match without regard to case, and MCP screening refuses repeated names
// outright. So bodies are parsed with Boost.JSON's event parser into JsonNode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace nv {

struct JsonMember;

struct JsonNode {
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  enum class NumberKind : std::uint8_t { kInt64, kUint64, kDouble };

  Kind kind = Kind::kNull;
  bool boolean = false;
  NumberKind numberKind = NumberKind::kInt64;
  std::int64_t int64 = 0;          // valid for kNumber with kInt64
  std::string text;                // decoded string, or a number exactly as written
  std::vector<JsonNode> items;     // array elements
  std::vector<JsonMember> members;  // object members in text order, repeats kept

  // "null", "bool", "number", "string", "array" or "object".
  std::string_view kindName() const;

  // Equal when every field is, at every depth.
  friend bool operator==(const JsonNode&, const JsonNode&) = default;
};

struct JsonMember {
  std::string name;
  JsonNode value;

  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

// The first member named `name` (compared exactly) of `object`; null when
// there is none or `object` is no object. Points into `object`.
const JsonNode* jsonMember(const JsonNode& object, std::string_view name);

// How deep arrays and objects may nest in a text the service reads.
inline constexpr int kMaxJsonDepth = 1000;

// Parses `text`, which must hold exactly one JSON value with optional white
// space around it: RFC 8259's grammar, numbers of any size and escapes of
// lone surrogates (decoded as U+FFFD) included, at most 1000 levels deep.
// An empty, blank or cut-off text fails with "unexpected end of JSON
// input", one nested deeper with "exceeded max depth"; other syntax errors
// name the offending character.
Result<JsonNode> parseJson(std::string_view text);

// Boost.JSON refuses two things that RFC 8259 allows: an escape of a lone
// surrogate, and an exponent past the range of an int. The copy of `text`
// that it reads in its place: each such escape written \uFFFD (what it
// decodes to either way), and each exponent of more than nine digits
// written with zeros but its last, so that every value stands where it
// stood; nullopt when `text` holds neither. parseJson reads the copy when
// `text` fails, with each number's text taken from `text`.
std::optional<std::string> boostReadableText(std::string_view text);

// The failure for a value of the wrong kind: names the kind found (a number
// with its text), and the member unless `member` is empty (the top level).
Error jsonTypeMismatch(const JsonNode& found, std::string_view member, std::string_view want);

// One field of a request record, for decodeRecord.
struct JsonField {
  std::string_view name;
  std::variant<std::string*, std::vector<std::string>*, std::int64_t*> target;
};

// Decodes `text` into the fields, by the service's rules for request bodies:
// the empty text reads as "{}"; the top level must be an object or null;
// member names match field names without regard to ASCII case and the last
// matching member in the text wins; unknown members are ignored; null leaves
// a field as it is; a value of the wrong kind fails with a message that names
// the kind found and the member.
Result<> decodeRecord(std::string_view text, std::span<const JsonField> fields);

}  // namespace nv
