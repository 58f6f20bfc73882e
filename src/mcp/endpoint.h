// The MCP endpoint ("/mcp", "/mcp/" and below): MCP over plain HTTP, one
// JSON-RPC message per POST, relayed to the tool's MCP server through the
// stdio bridge. Every exchange is complete in one request and its reply; the
// only event stream is the reply to a request whose progress is relayed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/request.h"
#include "admission/run_gate.h"
#include "sandbox/path_check.h"
#include "mcp/bridge.h"
#include "settings/settings.h"

namespace nv {

// GET answers the fixed server description (405 to a caller that asks only
// for an event stream); POST screens one JSON-RPC message, refuses an id
// that is no text, number or null (-32600), checks where a tool call's
// strings lead (admission/admit.h: a "file" as the tool opens it) and hands
// the message to `bridge`, which takes the call's document locks (no slot)
// before the call reaches the child. A notification gets 202 (the
// gateway's own notifications/initialized and notifications/cancelled
// reach no child; a cancellation is scoped by the request's
// Mcp-Session-Id); an initialize the result the child gave the gateway,
// with a fresh Mcp-Session-Id; any other request the child's reply line
// with the caller's id bytes in place, or an event stream of its progress
// when the caller takes one; any other method 405. Each message's time
// limit counts from its arrival. Failures are JSON-RPC errors with status
// 200 (mcpErrorJson), except a body that cannot be read (400). The README's
// MCP section lists every answer. `bridge`, `settings`, `pathCheck` and
// `gate` must outlive the awaitable.
boost::asio::awaitable<Reply> handleMCP(Request& request, stdioMCPBridge& bridge,
                                        const Settings& settings, const PathCheck& pathCheck,
                                        RunGate& gate);

// The JSON-RPC error {"error":{"code":CODE,"message":MESSAGE},"id":id,
// "jsonrpc":"2.0"}, its code that of the error's kind (replyCodesOf); `id`
// is raw JSON text, and null is written when it is empty.
std::string mcpErrorJson(std::string_view id, const Error& error);

// The same for a JSON-RPC code that no error kind has.
std::string jsonRpcError(std::string_view id, int code, std::string_view message);

// mcpErrorJson as a reply with HTTP status 200.
Reply writeMCPError(std::string_view id, const Error& error);

}  // namespace nv
