// What the gateway tells its clients about the server behind it, from the
// result the child gave the gateway's own initialize.
//
// A client is told only what reaches it through the gateway. The gateway
// drops every list change and resource update the child writes, which
// belong to no request, and a subscription that one client made on the
// shared child would hold for every client, so what the child declares for
// those is not passed on. Log messages are relayed, but only those the
// gateway can tell concern one caller (stdioMCPBridge::attributedCall).
// All functions are pure and thread-safe.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nv {

// `childCapabilities` as the gateway delivers them: without "tasks" (a task list would cross clients), without
// "resources"."subscribe", and every "listChanged" directly inside a
// capability false. Anything but an object gives the empty object.
boost::json::object deliveredCapabilities(const boost::json::value& childCapabilities);

// The result of a client's initialize, as JSON text: `kept` (the child's
// initialize result, JSON text) with "protocolVersion" `version` and the
// capabilities delivered. Fails when `kept` is no JSON object.
Result<std::string> initializeResultFor(std::string_view kept, std::string_view version);

// The result of server/discover, as JSON text: "resultType" "complete",
// every served version newest first, the capabilities delivered, the
// child's "instructions" when it gave a text, the gateway's own serverInfo
// in "_meta", "ttlMs" 0 and "cacheScope" "private". Fails when `kept` is
// no JSON object.
Result<std::string> discoverResultFrom(std::string_view kept);

// Whether `kept` (the child's initialize result, JSON text) declares the
// capability "logging".
bool offersLogging(std::string_view kept);

// {"name":"nubora-vellix","version":VERSION}, the gateway's own identity.
std::string_view gatewayServerInfo();

}  // namespace nv
