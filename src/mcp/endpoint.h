// The MCP endpoint ("/mcp", "/mcp/" and below): MCP over plain HTTP, one
// JSON-RPC message per POST, relayed to the tool's MCP server through the
// stdio bridge. Every exchange is complete in one request and its reply; the
// only event stream is the reply to a request whose progress is relayed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/request.h"
#include "admission/run_gate.h"
#include "confine/path_check.h"
#include "mcp/bridge.h"
#include "settings/settings.h"

namespace nv {

// GET answers the fixed server description (405 to a caller that asks only
// for an event stream); POST screens one JSON-RPC message, admits a tool
// call (admission/admit.h: where its strings lead, a "file" as the tool
// opens it, then its document locks, no slot) and relays the message
// through `bridge`; a notification gets 202, a request the child's reply
// line byte for byte, or an event stream of its progress when the caller
// takes one; any other method 405. Failures are JSON-RPC errors with status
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

// mcpErrorJson as a reply with HTTP status 200.
Reply writeMCPError(std::string_view id, const Error& error);

}  // namespace nv
