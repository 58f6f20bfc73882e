// Reading a JSON-RPC message in one walk over its bytes: the walk checks
// that they make exactly one valid JSON value and notes where the few
// members the gateway acts on stand, so that the gateway can sort the
// message and splice an id or a progress token in place. scanMessage stops
// there (a child's reply needs no tree); readJsonMessage also builds the
// message's tree on the same walk, for what screening judges.
//
// Both accept what the service's JSON parser accepts (parseJson in
// json/json_in.h): the same grammar, the same depth limit, the same numbers,
// bytes that are no valid UTF-8 inside texts; readJsonMessage's tree is the
// one parseJson builds. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json_in.h"

namespace nv {

// Where a value stands in the scanned text.
struct JsonSpan {
  std::size_t at = 0;
  std::size_t size = 0;

  std::string_view in(std::string_view text) const { return text.substr(at, size); }
};

struct ScannedMessage {
  // The whole text is one JSON object, white space around it aside, and no
  // member name occurs twice at its top level. When false, the spans below
  // are those that were complete before the text failed or ended.
  bool valid = false;
  // scanMessage only: the text would be valid but for nesting deeper than
  // the parser's limit. `valid` is false, and the spans below are complete:
  // the members of the top level are found whatever stands inside them.
  bool tooDeep = false;
  std::optional<JsonSpan> id;      // the top-level "id" value
  std::optional<JsonSpan> method;  // the top-level "method" value
  std::optional<JsonSpan> result;  // the top-level "result" value
  std::optional<JsonSpan> error;   // the top-level "error" value
  // "params"."progressToken" (a progress notification's) and
  // "params"."_meta"."progressToken" (a request's).
  std::optional<JsonSpan> progressToken;
  std::optional<JsonSpan> metaProgressToken;
  std::optional<JsonSpan> meta;  // "params"."_meta"
};

ScannedMessage scanMessage(std::string_view text);

// A text read whole: its tree and the spans scanMessage gives for it.
struct JsonMessage {
  JsonNode tree;
  ScannedMessage spans;
  // The first member name, in text order, that occurs twice in one object
  // anywhere in the text; empty when every object's names are unique.
  std::optional<std::string> repeatedName;
};

// Reads `text`, which must hold exactly one JSON value of any kind with
// optional white space around it. Fails exactly where parseJson fails, with
// its message.
Result<JsonMessage> readJsonMessage(std::string_view text);

// What a value's first byte says it is.
enum class JsonValueKind { kNull, kBool, kNumber, kString, kArray, kObject };
JsonValueKind kindOfValue(std::string_view value);

// The text of a JSON string value (quotes included), decoded; nullopt when
// `value` is no string. Escapes that name a lone surrogate decode as U+FFFD.
std::optional<std::string> decodeJsonString(std::string_view value);

// `text` with the bytes of `span` replaced by `replacement`.
std::string splice(std::string_view text, JsonSpan span, std::string_view replacement);

}  // namespace nv
