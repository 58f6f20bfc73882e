// Reading one JSON-RPC line without building a tree: the scanner walks the
// bytes once, checks that they make exactly one valid JSON object, and notes
// where the few members the gateway acts on stand, so that the gateway can
// sort the line and splice an id or a progress token in place.
//
// It accepts what the service's JSON parser accepts (json/json_in.h): the
// same grammar, the same depth limit, bytes that are no valid UTF-8 inside
// texts. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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
  std::optional<JsonSpan> id;      // the top-level "id" value
  std::optional<JsonSpan> method;  // the top-level "method" value
  std::optional<JsonSpan> result;  // the top-level "result" value
  std::optional<JsonSpan> error;   // the top-level "error" value
  // "params"."progressToken" (a progress notification's) and
  // "params"."_meta"."progressToken" (a request's).
  std::optional<JsonSpan> progressToken;
  std::optional<JsonSpan> metaProgressToken;
};

ScannedMessage scanMessage(std::string_view text);

// What a value's first byte says it is.
enum class JsonValueKind { kNull, kBool, kNumber, kString, kArray, kObject };
JsonValueKind kindOfValue(std::string_view value);

// The text of a JSON string value (quotes included), decoded; nullopt when
// `value` is no string. Escapes that name a lone surrogate decode as U+FFFD.
std::optional<std::string> decodeJsonString(std::string_view value);

// `text` with the bytes of `span` replaced by `replacement`.
std::string splice(std::string_view text, JsonSpan span, std::string_view replacement);

}  // namespace nv
