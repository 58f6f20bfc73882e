// One MCP message from a client, read once.
//
// The endpoint reads a body into one MCPMessage, and every question about
// it is answered from there: screening judges its tree, and pairing and
// splicing use the places in its line where the id and the progress token
// stand. Tree and places come from one walk over the bytes
// (readJsonMessage), so what screening judges is exactly what the child
// will read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json_in.h"
#include "json/json_scan.h"

namespace nv {

struct MCPMessage {
  std::string line;      // appendLine(body): the bytes the child is given
  JsonNode tree;         // the body's value
  ScannedMessage spans;  // where the members the relay acts on stand in `line`

  // The "id" bytes as the caller wrote them, when they are a text, a number
  // or null; empty otherwise (no "id", or one of another kind). A view into
  // `line`.
  std::string_view callerId() const;

  // Where "params"."_meta"."progressToken" stands in `line`, when it is a
  // text or a number: a token a caller can be given progress under.
  std::optional<JsonSpan> progressToken() const;
};

// Reads `body`, which must hold exactly one JSON value. Fails with the
// parser's message ("unexpected end of JSON input" for an empty, blank or
// cut-off body), or with `duplicate member "command" in JSON object` when a
// member name occurs twice in one object anywhere in the message (the first
// such name in text order): a child whose parser kept the other occurrence
// would act on a value that screening never saw.
Result<MCPMessage> readMCPMessage(std::string_view body);

}  // namespace nv
