#include "mcp/log_level.h"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>

namespace nv {

namespace {

constexpr std::array<std::string_view, 8> kLevels = {
    "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};

}  // namespace

std::optional<MCPLogSeverity> mcpLogSeverity(std::string_view name) {
  const auto found = std::find(kLevels.begin(), kLevels.end(), name);
  if (found == kLevels.end()) return std::nullopt;
  return static_cast<MCPLogSeverity>(found - kLevels.begin());
}

bool takesMCPLogMessage(MCPLogSeverity floor, std::string_view line) {
  // Log messages are rare beside replies, and only an attributed one whose
  // caller takes some is read this far.
  boost::system::error_code ec;
  const boost::json::value message = boost::json::parse(line, ec);
  if (ec) return false;
  const boost::json::value* level = message.find_pointer("/params/level", ec);
  if (level == nullptr || !level->is_string()) return false;
  const std::optional<MCPLogSeverity> severity = mcpLogSeverity(level->as_string());
  return severity && *severity >= floor;
}

}  // namespace nv
