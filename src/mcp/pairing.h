// Telling apart what the MCP child writes while a request is with it: the
// reply to that request, that request's progress, the child's own requests,
// and lines that belong to no one.
//
// The child is meant to write one reply line per request and nothing else,
// but a server may log, report progress or ask things of its own, and a late
// line may come from an earlier request. A line is therefore handed to the
// caller only when it is provably its own: a reply whose "id" is the
// request's id as a JSON value. All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json_in.h"

namespace nv {

// What the bridge knows of the request in flight.
struct MCPRequestKey {
  // The request's "id"; null when it is null, absent, or the message is no
  // object.
  JsonNode id;
  // "params"."_meta"."progressToken" when the caller can take progress;
  // nullopt otherwise, and then no line counts as this request's progress.
  std::optional<JsonNode> progressToken;
};

// The key of a screened message: its id, and its progress token when it
// has one that is a text or a number and `relayProgress` is true.
MCPRequestKey mcpRequestKey(const JsonNode& message, bool relayProgress);

// The JSON value equality of ids and tokens: kinds must agree (1 and "1"
// differ); texts compare decoded; numbers by value, exactly (1, 1.0 and
// 1e0 agree; no rounding through a binary fraction); null equals null.
// Arrays, objects and booleans never match anything: no valid id is one.
bool sameMCPId(const JsonNode& a, const JsonNode& b);

struct ChildLine {
  enum class Kind {
    kReply,         // the reply to the request in flight
    kProgress,      // notifications/progress with the request's token
    kRequest,       // a request of the child's own ("method" and "id")
    kNotification,  // any other message with a "method" and no "id"
    kUnpaired,      // a reply ("result" or "error", and "id") to no request in flight
    kNeither,       // an object that is neither a message nor a reply
    kNotJson,       // not one JSON object
  };
  Kind kind = Kind::kNotJson;
  std::string method;  // kRequest, kProgress and kNotification: the "method" text
  JsonNode id;         // kRequest: its "id"
};

// Sorts one line the child wrote while `key`'s request was with it. A reply
// is an object with "result" or "error" and no "method" whose "id" equals
// key.id; an error whose "id" is null is taken as the reply too, as a child
// that could not read the request's id answers that way.
ChildLine classifyChildLine(std::string_view line, const MCPRequestKey& key);

// The line (line feed included) that answers a request of the child's own:
// {"error":{"code":-32601,"message":"method not supported by this gateway:
// METHOD"},"id":ID,"jsonrpc":"2.0"}. ID is `id` written out for a text or a
// number, null for any other kind.
std::string refuseChildRequest(const JsonNode& id, std::string_view method);

}  // namespace nv
