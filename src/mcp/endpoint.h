// The MCP endpoint ("/mcp", "/mcp/" and below): MCP over plain HTTP, one
// JSON-RPC message per POST, relayed to the tool's MCP server through the
// stdio bridge. Every exchange is complete in one request and its reply; the
// only event stream is the reply to a request whose progress is relayed.
// Mcp-Session-Id scopes a client's cancellations and nothing else: no table
// of sessions is kept, and no value is refused.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/request.h"
#include "mcp/bridge.h"
#include "admission/run_gate.h"
#include "confine/path_check.h"
#include "settings/settings.h"

namespace nv {

// By method, compared exactly:
// - GET: the fixed server description, without touching the bridge; but 405
//   when the Accept header asks for "text/event-stream" and not for
//   "application/json", which tells an MCP client that no stream is offered.
// - POST: the body is read (400 with a status reply when that fails) and
//   screened (-32602). Then a message whose "id" is no text, number or null
//   gets -32600 "invalid request id", and one that is no object -32600
//   "invalid request". A notification (an object without "id", whatever its
//   method) gets 202 with no body: notifications/initialized goes nowhere,
//   notifications/cancelled goes to bridge.cancel with the request's
//   Mcp-Session-Id as its scope, and the rest to bridge.notify. An
//   "initialize" is answered from bridge.initialize, under the caller's id,
//   with a fresh Mcp-Session-Id header. Anything else goes to bridge.call and
//   gets 200 with the child's reply line, the caller's id in place. Bridge
//   failures give -32603. When the caller's Accept names
//   "text/event-stream" explicitly with q > 0 and the request carries
//   params._meta.progressToken (a text or a number), the request's progress
//   is relayed: once the first has come, the reply is an event stream
//   (text/event-stream, chunked), one "message" event per progress line and
//   the reply (or its -32603 error) last. A request that gets no progress is
//   answered as any other.
//   Every string in a tool call's arguments must lead into the confinement
//   as a tool argument does, a "file" as the tool opens it (PathCheck,
//   -32602). A "tools/call" takes the documents that the strings of its
//   "arguments" may name (runNeedsOf for its effective command, no slot)
//   from `gate` before it reaches the child. Each message's time limit,
//   defaultTimeout, counts from its arrival.
// - anything else: 405 with "Allow: GET, POST".
// JSON-RPC errors come with HTTP status 200 and carry the request's id bytes
// as written when its "id" is a text, a number or null, null otherwise.
// `bridge`, `settings`, `pathCheck` and `gate` must outlive the awaitable.
boost::asio::awaitable<Reply> handleMCP(Request& request, stdioMCPBridge& bridge,
                                        const Settings& settings, const PathCheck& pathCheck,
                                        RunGate& gate);

// The JSON-RPC error {"error":{"code":code,"message":message},"id":id,
// "jsonrpc":"2.0"}; `id` is raw JSON text, and null is written when it is
// empty.
std::string mcpErrorJson(std::string_view id, int code, std::string_view message);

// mcpErrorJson as a reply with HTTP status 200.
Reply writeMCPError(std::string_view id, int code, std::string_view message);

}  // namespace nv
