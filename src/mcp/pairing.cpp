/*
 * Sorts each line a child process writes against the key of the request it is working on, and
 * composes the refusal for a request the child makes itself. mcpRequestKey copies the id and, if
 * wanted, the progress token out of the request tree; classifyChildLine then parses a line and
 * compares its id or token with that key through sameMCPId. Numbers are compared by reducing their
 * text to one decimal form, without floating point. No state is kept between calls.
 */
#include "mcp/pairing.h"

#include <algorithm>
#include <cstdint>

#include "json/json_out.h"

namespace nv {
namespace {

using Kind = JsonNode::Kind;

// Gives null for a node that is no object as well as for a missing name, so lookups can be chained
// without testing kinds first. Of repeated names the first one wins.
const JsonNode* member(const JsonNode& object, std::string_view name) {
  if (object.kind != Kind::kObject) return nullptr;
  for (const JsonMember& m : object.members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

// A JSON number as digits × 10^exponent, the digits without leading or
// trailing zeros, so that equal values have equal forms; zero has no digits
// and no sign.
struct DecimalValue {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;

  bool operator==(const DecimalValue&) const = default;
};

// `text` is a number as the parser accepted it. Exponents beyond ±10^15
// saturate: no id or token is written that way in earnest.
DecimalValue decimalValue(std::string_view text) {
  constexpr std::int64_t kExponentLimit = 1'000'000'000'000'000;
  DecimalValue value;
  std::size_t at = 0;
  const auto isDigit = [&] { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  if (at < text.size() && text[at] == '-') {
    value.negative = true;
    ++at;
  }
  for (; isDigit(); ++at) value.digits += text[at];
  if (at < text.size() && text[at] == '.') {
    for (++at; isDigit(); ++at) {
      value.digits += text[at];
      --value.exponent;
    }
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    const bool negativeExponent = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    std::int64_t written = 0;
    // Clamping after every digit keeps written * 10 near 10^16 at most, so an exponent of any
    // length cannot overflow the integer.
    for (; isDigit(); ++at) written = std::min(kExponentLimit, written * 10 + (text[at] - '0'));
    value.exponent += negativeExponent ? -written : written;
  }
  const std::size_t first = value.digits.find_first_not_of('0');
  // "0", "-0" and "0.00e5" all hold nothing but zeros here and return the same default value,
  // losing sign and exponent.
  if (first == std::string::npos) return DecimalValue{};
  value.digits.erase(0, first);
  const std::size_t last = value.digits.find_last_not_of('0');
  // Each trailing zero dropped raises the exponent by one: "1.50e3" arrives here as digits 150
  // with exponent 1 and leaves as 15 with exponent 2, the form that "1500" reaches too.
  value.exponent += static_cast<std::int64_t>(value.digits.size() - last - 1);
  value.digits.erase(last + 1);
  return value;
}

bool isIdKind(const JsonNode& node) {
  return node.kind == Kind::kString || node.kind == Kind::kNumber;
}

}  // namespace

MCPRequestKey mcpRequestKey(const JsonNode& message, bool relayProgress) {
  MCPRequestKey key;
  if (const JsonNode* id = member(message, "id")) key.id = *id;
  if (!relayProgress) return key;
  const JsonNode* params = member(message, "params");
  const JsonNode* meta = params ? member(*params, "_meta") : nullptr;
  const JsonNode* token = meta ? member(*meta, "progressToken") : nullptr;
  // A token of another kind leaves the field unset, and progress lines are then sorted as plain
  // notifications.
  if (token != nullptr && isIdKind(*token)) key.progressToken = *token;
  return key;
}

bool sameMCPId(const JsonNode& a, const JsonNode& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::kNull:
      return true;
    case Kind::kString:
      return a.text == b.text;
    case Kind::kNumber:
      // Identical text settles the common case without building decimal forms.
      return a.text == b.text || decimalValue(a.text) == decimalValue(b.text);
    default:
      return false;
  }
}

ChildLine classifyChildLine(std::string_view line, const MCPRequestKey& key) {
  using LineKind = ChildLine::Kind;
  ChildLine sorted;
  // Only an object can be a message: a line that does not open one (an
  // empty line, above all, of which a child can send millions) is told
  // apart without building a parser.
  const std::size_t opening = line.find_first_not_of(" \t\r\n");
  // This return and the next leave the default kind, kNotJson.
  if (opening == std::string_view::npos || line[opening] != '{') return sorted;
  auto parsed = parseJson(line);
  if (!parsed || parsed->kind != Kind::kObject) return sorted;
  const JsonNode& message = *parsed;
  const JsonNode* id = member(message, "id");

  // "method" is looked for before "result" and "error", so an object that carries both is sorted
  // by its method and cannot pass for a reply.
  if (const JsonNode* method = member(message, "method")) {
    if (method->kind == Kind::kString) sorted.method = method->text;
    // Presence decides, not the value: a "method" with an "id" of null is still a request.
    if (id != nullptr) {
      sorted.kind = LineKind::kRequest;
      sorted.id = *id;
      return sorted;
    }
    sorted.kind = LineKind::kNotification;
    if (key.progressToken && sorted.method == "notifications/progress") {
      const JsonNode* params = member(message, "params");
      const JsonNode* token = params ? member(*params, "progressToken") : nullptr;
      if (token != nullptr && sameMCPId(*token, *key.progressToken)) {
        sorted.kind = LineKind::kProgress;
      }
    }
    return sorted;
  }

  const bool isError = member(message, "error") != nullptr;
  if (id == nullptr || (!isError && member(message, "result") == nullptr)) {
    sorted.kind = LineKind::kNeither;
    return sorted;
  }
  // A null id pairs through the second test only for an error; a "result" with a null id pairs
  // only if the request's own id is null.
  const bool paired = sameMCPId(*id, key.id) || (isError && id->kind == Kind::kNull);
  sorted.kind = paired ? LineKind::kReply : LineKind::kUnpaired;
  return sorted;
}

std::string refuseChildRequest(const JsonNode& id, std::string_view method) {
  std::string answer = R"({"error":{"code":-32601,"message":)";
  appendJsonString(answer, "method not supported by this gateway: " + std::string(method));
  answer += R"(},"id":)";
  if (id.kind == Kind::kString) {
    appendJsonString(answer, id.text);
  } else if (id.kind == Kind::kNumber) {
    // The number goes back exactly as the child wrote it, so 1.0 is not turned into 1.
    answer += id.text;
  } else {
    answer += "null";
  }
  answer += ",\"jsonrpc\":\"2.0\"}\n";
  return answer;
}

}  // namespace nv
