// The requests the gateway answers itself instead of passing them to the
// child, by era:
// - handshake era: initialize, answered from the result the child gave the
//   gateway's own, under the version the client asked for when the gateway
//   serves it, and with a fresh session, which keeps what the client
//   declared (mcp/sessions.h); logging/setLevel, kept for the session and
//   answered with an empty result (-32602 for a level MCP does not name),
//   and resources/subscribe and resources/unsubscribe, answered with an
//   empty result, since what one client set on the shared child would hold
//   for every client, and what the child sends for them reaches none;
// - modern era: server/discover, from the same kept result; initialize,
//   ping, logging/setLevel, resources/subscribe, resources/unsubscribe and
//   subscriptions/listen, which that era removed or the gateway does not
//   offer, with HTTP 404 and -32601.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "http/request.h"
#include "json/json_in.h"
#include "mcp/bridge.h"
#include "mcp/era.h"
#include "mcp/sessions.h"

namespace nv {

inline constexpr std::string_view kMcpSessionHeader = "Mcp-Session-Id";

// Whether the gateway answers `message`, a screened request of the era
// `era` judged, itself.
bool answersOwn(const EraVerdict& era, const JsonNode& message);

// The reply to `message`, for which answersOwn holds. `id` is the caller's
// "id" bytes, `session` its Mcp-Session-Id when it sent one. The kept
// result comes from `bridge`, which starts a child when none runs; `bridge`
// and `sessions` must outlive the awaitable.
boost::asio::awaitable<Reply> answerOwn(stdioMCPBridge& bridge, MCPSessions& sessions,
                                        const EraVerdict& era, const JsonNode& message,
                                        std::string_view id,
                                        std::optional<std::string> session, SteadyTime deadline);

}  // namespace nv
