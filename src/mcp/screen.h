// Screening of MCP messages before they reach the tool's MCP server.
//
// A message is parsed once (parseMCPMessage) and every question the endpoint
// asks is answered from that one tree, so what screening judges is exactly
// what the child will read. Screening only reads: the child gets the body as
// the client sent it. Member names are compared exactly, letter case
// included, as JSON-RPC asks. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/json_in.h"

namespace nv {

// Parses `body`, which must hold exactly one JSON value. Fails with the
// parser's message ("unexpected end of JSON input" for an empty, blank or
// cut-off body), or with `duplicate member "command" in JSON object` when a
// member name occurs twice in one object anywhere in the message: a child
// whose parser kept the other occurrence would act on a value that screening
// never saw.
Result<JsonNode> parseMCPMessage(std::string_view body);

// Whether the message may go on to the child. The top level must be an
// object or null; "method" and "params"."name" must be texts, "params",
// "params"."arguments" and "params"."_meta" objects (null counts as absent);
// a wrong kind fails with a message naming the kind found and the member.
// A "tools/call" whose effective command (the "command" text argument when
// the tool is "vellix", else the tool name) is "mcp", "install" or "config"
// fails with "MCP tool command is not allowed: %s"; a "file" argument that
// fails validateMCPPathValue fails with "file: " and that failure.
Result<> validateMCPRequest(const JsonNode& message, const std::string& homeRoot);

// Whether an argument of this name holds a path: exactly "file".
bool isPathLikeMCPArg(std::string_view name);

// Checks one path-like argument. A text must pass normalizeRelPath (home
// root not allowed) and, read as the tool reads it (undecoded, absolute when
// it begins with "/", else relative to the home root), must clean to the home
// root or a path below it. A list passes when every element does, at any
// depth. Every other kind passes.
Result<> validateMCPPathValue(const JsonNode& value, const std::string& homeRoot);

// Whether a message that passed validateMCPRequest is a notification: it has
// no "id" member at all (an "id" of null counts as present) and its "method"
// begins with "notifications/".
bool isMCPNotification(const JsonNode& message);

// The id an error reply to this message carries, as raw JSON text: the
// "id" member exactly as written when it is a number, re-encoded by the JSON
// output rules when it is a text (the same string to any JSON reader).
// Empty when the message is no object or its "id" is absent or of another
// kind; the reply then carries null.
std::string mcpReplyId(const JsonNode& message);

}  // namespace nv
