// MCP's log levels, the severities of syslog (RFC 5424), and which of a
// child's log messages a caller takes. All functions are pure and
// thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace nv {

// A severity, from 0 ("debug") up to 7 ("emergency").
using MCPLogSeverity = int;

// The level the gateway sets on its child once, so that the child writes
// every message some client may ask for.
inline constexpr std::string_view kLowestMCPLogLevel = "debug";

// The severity of the level named `name`; none for a name MCP does not
// define.
std::optional<MCPLogSeverity> mcpLogSeverity(std::string_view name);

// Whether a caller that takes messages from severity `floor` up takes the
// log message `line` (a notifications/message line as the child wrote
// it): its params.level names a level at `floor` or above.
bool takesMCPLogMessage(MCPLogSeverity floor, std::string_view line);

}  // namespace nv
