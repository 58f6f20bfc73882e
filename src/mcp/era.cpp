/*
 * Judges a POSTed message by comparing its headers with its parsed body, keeping no state between
 * calls. judgeEra collects the mirrored headers in one pass, then picks a path: a request with a
 * modern sign goes to judgeModern, whose checks run in a fixed order and end in a refusal or a
 * modern verdict; the rest is judged by its version header alone. mismatch and unsupported build
 * their refusals through refused, so a verdict carries either a refusal or a version. The base64
 * helpers serve decodeMcpHeaderValue, which the Mcp-Name check relies on.
 */
#include "mcp/era.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>

#include "json/json_out.h"

namespace nv {

namespace {

constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
constexpr std::string_view kMethodHeader = "Mcp-Method";
constexpr std::string_view kNameHeader = "Mcp-Name";
constexpr std::string_view kFirstModernVersion = "2026-07-28";

// One header's value: absent, or given once; given more than once it can
// agree with no body.
struct HeaderValue {
  bool present = false;
  bool repeated = false;
  std::string_view value;
};

struct MirroredHeaders {
  HeaderValue version, method, name;
};

// The three headers in one pass: none of them is a field Beast knows.
MirroredHeaders mirroredHeaders(const boost::beast::http::fields& headers) {
  MirroredHeaders found;
  for (const auto& field : headers) {
    if (field.name() != boost::beast::http::field::unknown) continue;
    const std::string_view name = field.name_string();
    HeaderValue* slot = boost::beast::iequals(name, kVersionHeader) ? &found.version
                        : boost::beast::iequals(name, kMethodHeader) ? &found.method
                        : boost::beast::iequals(name, kNameHeader)   ? &found.name
                                                                     : nullptr;
    if (slot == nullptr) continue;
    // The first sighting leaves repeated false, since present is still false here; the second and
    // later ones set it. Setting present first would mark a header given once as repeated.
    slot->repeated = slot->present;
    slot->present = true;
    slot->value = field.value();
  }
  return found;
}

const JsonNode* textMember(const JsonNode* object, std::string_view name) {
  if (object == nullptr) return nullptr;
  const JsonNode* member = jsonMember(*object, name);
  return member != nullptr && member->kind == JsonNode::Kind::kString ? member : nullptr;
}

// The body member that Mcp-Name mirrors for `method`; empty for a method
// that has none.
std::string_view nameSourceOf(std::string_view method) {
  if (method == "tools/call" || method == "prompts/get") return "name";
  if (method == "resources/read") return "uri";
  return {};
}

EraVerdict refused(int code, std::string message, std::string data = {}) {
  EraVerdict verdict;
  verdict.refusal = EraRefusal{code, std::move(message), std::move(data)};
  return verdict;
}

EraVerdict mismatch(std::string_view what) {
  return refused(kHeaderMismatch, "header mismatch: " + std::string(what));
}

EraVerdict unsupported(std::string_view requested) {
  std::string data = R"({"requested":)";
  appendJsonString(data, requested);
  data += R"(,"supported":[)";
  for (std::string_view version : kServedMCPVersions) {
    if (version != kServedMCPVersions.front()) data += ',';
    appendJsonString(data, version);
  }
  data += "]}";
  return refused(kUnsupportedProtocolVersion, "unsupported protocol version", std::move(data));
}

bool served(std::string_view version) {
  return std::find(kServedMCPVersions.begin(), kServedMCPVersions.end(), version) !=
         kServedMCPVersions.end();
}

// Mcp-Method and Mcp-Name of a modern request against its body.
std::optional<EraVerdict> mirroredHeadersRefusal(const MirroredHeaders& headers,
                                                 const JsonNode& message) {
  const HeaderValue& method = headers.method;
  const JsonNode* bodyMethod = textMember(&message, "method");
  if (!method.present) return mismatch("Mcp-Method header is missing");
  // The method is compared byte for byte and undecoded, so a difference in case is a mismatch.
  // Past this check bodyMethod is not null, which the lookup below relies on.
  if (method.repeated || bodyMethod == nullptr || method.value != bodyMethod->text) {
    return mismatch("Mcp-Method header does not match the method");
  }
  const std::string_view source = nameSourceOf(bodyMethod->text);
  if (source.empty()) return std::nullopt;
  const JsonNode* bodyName = textMember(jsonMember(message, "params"), source);
  const HeaderValue& name = headers.name;
  if (!name.present) {
    // A call whose body has no text to mirror may leave the header out; sending it anyway is
    // refused further down, as there is nothing it could equal.
    if (bodyName == nullptr) return std::nullopt;
    return mismatch("Mcp-Name header is missing");
  }
  const std::optional<std::string> decoded = decodeMcpHeaderValue(name.value);
  if (name.repeated || !decoded) return mismatch("Mcp-Name header is malformed");
  if (bodyName == nullptr || *decoded != bodyName->text) {
    return mismatch("Mcp-Name header does not match params." + std::string(source));
  }
  return std::nullopt;
}

EraVerdict judgeModern(const MirroredHeaders& headers, const JsonNode& message,
                       const JsonNode* meta) {
  const HeaderValue& version = headers.version;
  const JsonNode* metaVersion = meta ? jsonMember(*meta, kMetaProtocolVersion) : nullptr;
  // Reached when the version header alone made the request modern. Past this check meta is not
  // null either, because metaVersion was found in it.
  if (metaVersion == nullptr) {
    return mismatch("MCP-Protocol-Version header names a version that params._meta does not");
  }
  if (!version.present) return mismatch("MCP-Protocol-Version header is missing");
  if (version.repeated || metaVersion->kind != JsonNode::Kind::kString ||
      version.value != metaVersion->text) {
    return mismatch("MCP-Protocol-Version header does not match params._meta");
  }
  if (auto refusal = mirroredHeadersRefusal(headers, message)) return std::move(*refusal);
  // Agreement is checked before service: a request for 2027-01-01 whose headers differ from its
  // body gets the mismatch, not the list of served versions.
  if (!served(metaVersion->text)) return unsupported(metaVersion->text);
  const JsonNode* capabilities = jsonMember(*meta, kMetaClientCapabilities);
  if (capabilities == nullptr || capabilities->kind != JsonNode::Kind::kObject) {
    return refused(kInvalidParams, "params._meta lacks " + std::string(kMetaClientCapabilities));
  }
  EraVerdict verdict;
  verdict.era = MCPEra::modern;
  verdict.version = metaVersion->text;
  return verdict;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Collects six bits per character and writes a byte whenever eight are held. "QUI=" gives 16, 20,
// 8: 18 bits, so two bytes (0x41, 0x42) and two zero bits left over. "QR==" is refused because its
// four leftover bits are 0001. An '=' before the padding has no value and is refused too; empty
// text gives an empty string.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t at = 0; at < text.size() - padding; ++at) {
    const int value = base64Value(text[at]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  // The bits a padded group leaves over must be zero: one text, one spelling.
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

bool isModernMCPVersion(std::string_view version) {
  // YYYY-MM-DD: among such texts, the later date is the greater text.
  if (version.size() != kFirstModernVersion.size()) return false;
  // The comparison below orders dates correctly only when digits and dashes stand in the same
  // places. Month and day ranges are not checked: 2026-99-99 counts as modern.
  for (std::size_t at = 0; at < version.size(); ++at) {
    const bool dash = at == 4 || at == 7;
    if (dash ? version[at] != '-' : (version[at] < '0' || version[at] > '9')) return false;
  }
  return version >= kFirstModernVersion;
}

std::string_view negotiateHandshakeVersion(std::string_view requested) {
  if (served(requested) && !isModernMCPVersion(requested)) return requested;
  // Index 1 is the newest handshake version only while the list runs newest first with exactly one
  // modern version at its head.
  return kServedMCPVersions[1];
}

std::optional<std::string> decodeMcpHeaderValue(std::string_view value) {
  const bool invalid = std::any_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte > 0x7E;
  });
  if (invalid) return std::nullopt;
  constexpr std::string_view kPrefix = "=?base64?";
  constexpr std::string_view kSuffix = "?=";
  // The length test keeps prefix and suffix from sharing a '?': "=?base64?=" starts and ends right
  // but is one byte too short, and without the test the subtraction below would wrap. It is
  // returned as plain text instead.
  if (value.size() >= kPrefix.size() + kSuffix.size() && value.starts_with(kPrefix) &&
      value.ends_with(kSuffix)) {
    return decodeBase64(value.substr(kPrefix.size(), value.size() - kPrefix.size() - kSuffix.size()));
  }
  return std::string(value);
}

EraVerdict judgeEra(const boost::beast::http::fields& headers, const JsonNode& message) {
  const MirroredHeaders mirrored = mirroredHeaders(headers);
  const HeaderValue& version = mirrored.version;
  const bool isRequest = jsonMember(message, "id") != nullptr;
  const JsonNode* params = jsonMember(message, "params");
  const JsonNode* meta = params ? jsonMember(*params, "_meta") : nullptr;
  const bool metaNamesVersion = meta && jsonMember(*meta, kMetaProtocolVersion) != nullptr;
  // Either sign is enough, so a request that shows it in one place only is held to the modern
  // rules and refused there for the disagreement. A message without an id does not take this path.
  if (isRequest && (metaNamesVersion || (version.present && isModernMCPVersion(version.value)))) {
    return judgeModern(mirrored, message, meta);
  }
  EraVerdict verdict;
  if (!version.present) {
    // Must come before the served check, which would refuse this version: it is not in the list.
    verdict.version = kUnnamedMCPVersion;
    return verdict;
  }
  if (version.repeated || !served(version.value)) return unsupported(version.value);
  verdict.version = version.value;
  return verdict;
}

}  // namespace nv
