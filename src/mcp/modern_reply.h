// The bytes a modern-era caller exchanges with the child through the
// gateway: its request without the envelope the gateway consumed, and the
// child's handshake-era reply in the shape the modern era asks for. Every
// byte not named here is passed as it was written. All functions are pure
// and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_scan.h"

namespace nv {

// One member at the top level of a JSON object text: its name decoded,
// where its name's opening quote stands, and its value.
struct ObjectMember {
  std::string name;
  std::size_t at = 0;
  JsonSpan value;
};

// The members at the top level of `object`, which must be one valid JSON
// object (as scanMessage accepts it), in text order. Offsets count from the
// start of `object`.
std::vector<ObjectMember> objectMembers(std::string_view object);

// `line` (one JSON-RPC request) with the members of params._meta that
// kConsumedMetaKeys names taken out; every other member, progressToken
// included, stays as written. `line` must be one valid JSON object; a line
// that holds none of those members comes back as it is.
std::string withoutConsumedMeta(std::string_view line);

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
// Anything else, and a reply that is no valid JSON object, passes as it is,
// with status 200.
ModernReply modernReply(std::string json, std::string_view method);

}  // namespace nv
