// The bytes a modern-era caller exchanges with the child through the
// gateway: its request without the envelope the gateway consumed, and the
// child's handshake-era reply in the shape the modern era asks for. Every
// byte not named here is passed as it was written. All functions are pure
// and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/json_scan.h"

namespace nv {

// One member at the top level of a JSON object text: its name as written
// between its quotes (escapes undecoded), where its name's opening quote
// stands, and its value. Offsets count from the start of the object text.
struct ObjectMember {
  std::string_view writtenName;
  bool escaped = false;  // the name holds an escape
  std::size_t at = 0;
  JsonSpan value;
};

namespace modern_reply_detail {
bool escapedNameIs(const ObjectMember& member, std::string_view name);
}  // namespace modern_reply_detail

// Whether the member's name, its escapes decoded, is `name`.
inline bool memberNamed(const ObjectMember& member, std::string_view name) {
  if (!member.escaped) return member.writtenName == name;
  return modern_reply_detail::escapedNameIs(member, name);
}

// Calls `visit(member)` for each member at the top level of `object`, which
// must be one valid JSON object (as scanMessage accepts it), in text order.
// Nothing is copied: the walk only finds where each member ends.
template <class Visit>
void forEachObjectMember(std::string_view object, Visit&& visit);

// Takes the members of params._meta that kConsumedMetaKeys names out of
// `line` (one valid JSON-RPC request), and moves `spans` (scanMessage's,
// for `line`) with the bytes they name; every other member, progressToken
// included, stays as written. A line whose _meta holds none of them stays
// as it is.
void takeOutConsumedMeta(std::string& line, ScannedMessage& spans);

struct ModernReply {
  unsigned httpStatus = 200;
  std::string json;
};

// `json`, the reply to a modern request for `method` (a JSON-RPC response,
// or an error of the gateway's), as the modern caller gets it:
// - a result object gains "resultType" "complete" unless it has one, and
//   "_meta"."io.modelcontextprotocol/serverInfo" naming the gateway; those of
//   tools/list, prompts/list, resources/list, resources/read and
//   resources/templates/list gain "ttlMs" 0 unless they have one, and carry
//   "cacheScope" "private" whatever the child wrote;
// - an error's code -32002 becomes -32602, and a code from -32099 to -32020
//   that the modern era does not define becomes -32603; "message" and
//   "data" stay; -32601 is answered with HTTP status 404.
// `json` must be valid JSON or empty; anything but a result object or an
// error object passes as it is, with status 200.
ModernReply modernReply(std::string json, std::string_view method);

namespace modern_reply_detail {

// For text that is valid JSON already: where things end.
std::size_t skipBlanks(std::string_view text, std::size_t at);
std::size_t skipString(std::string_view text, std::size_t at);  // from its opening quote
std::size_t skipValue(std::string_view text, std::size_t at);

}  // namespace modern_reply_detail

template <class Visit>
void forEachObjectMember(std::string_view object, Visit&& visit) {
  using namespace modern_reply_detail;
  std::size_t at = skipBlanks(object, 0);
  if (at >= object.size() || object[at] != '{') return;
  at = skipBlanks(object, at + 1);
  while (at < object.size() && object[at] == '"') {
    const std::size_t nameEnd = skipString(object, at);
    const std::size_t valueAt = skipBlanks(object, skipBlanks(object, nameEnd) + 1);
    const std::size_t valueEnd = skipValue(object, valueAt);
    const std::string_view name = object.substr(at + 1, nameEnd - at - 2);
    visit(ObjectMember{name, name.find('\\') != std::string_view::npos, at,
                       JsonSpan{valueAt, valueEnd - valueAt}});
    at = skipBlanks(object, valueEnd);
    if (at >= object.size() || object[at] != ',') return;
    at = skipBlanks(object, at + 1);
  }
}

}  // namespace nv
