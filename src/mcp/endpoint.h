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
#include "mcp/sessions.h"
#include "settings/settings.h"

namespace nv {

// GET answers the fixed server description (405 to a caller that asks only
// for an event stream); POST judges the message's era (mcp/era.h: headers
// that disagree with the body, or an unserved version, get 400 before
// anything else), answers what the gateway answers itself
// (mcp/own_answers.h), screens one JSON-RPC message, refuses an id
// that is no text, number or null (-32600), checks where a tool call's
// strings lead (admission/admit.h: a "file" as the tool opens it) and hands
// the message to `bridge`, which takes the call's document locks (no slot)
// before the call reaches the child. A notification gets 202 (the
// gateway's own notifications/initialized and notifications/cancelled
// reach no child; a cancellation is scoped by the request's
// Mcp-Session-Id); any other request the child's reply line
// with the caller's id bytes in place, or an event stream of its progress
// when the caller takes one; any other method 405. Each message's time
// limit counts from its arrival. A modern-era request gets no session, its
// reply in the modern shape (mcp/modern_reply.h), and is cancelled when
// its client goes before the reply. Failures are JSON-RPC errors with
// status 200 (mcpErrorJson), except a body that cannot be read and a
// refused era (400) and a method not found for a modern caller (404). The
// README's MCP section lists every answer. A handshake-era caller's
// session (`sessions`) holds its log level; a modern caller names its own
// in params._meta; the child's log messages that concern the call reach it
// at that level or above, on the event stream its reply becomes, and so do
// the child's requests that concern it when its session declared them; a
// POSTed JSON-RPC response is the answer to such a request (202), or
// refused with 400 when none awaits it from that session. DELETE
// with a known Mcp-Session-Id ends that session (204), with any other 404.
// `bridge`, `sessions`, `settings`, `pathCheck` and `gate` must outlive the
// awaitable.
boost::asio::awaitable<Reply> handleMCP(Request& request, stdioMCPBridge& bridge,
                                        MCPSessions& sessions, const Settings& settings,
                                        const PathCheck& pathCheck, RunGate& gate);

// The JSON-RPC error {"error":{"code":CODE,"message":MESSAGE},"id":id,
// "jsonrpc":"2.0"}, its code that of the error's kind (replyCodesOf); `id`
// is raw JSON text, and null is written when it is empty.
std::string mcpErrorJson(std::string_view id, const Error& error);

// The same for a JSON-RPC code that no error kind has, with "data" `data`
// (raw JSON text) when it is not empty.
std::string jsonRpcError(std::string_view id, int code, std::string_view message,
                         std::string_view data = {});

// mcpErrorJson as a reply with HTTP status 200.
Reply writeMCPError(std::string_view id, const Error& error);

}  // namespace nv
