// What the gateway keeps of each handshake-era session (Mcp-Session-Id):
// what its client declared it can take in its initialize, and the log level
// it asked for. In memory only, for at most kMaxSessions sessions, the least
// recently used forgotten first. A session the table does not know (after a
// restart of the service, or forgotten) is served as one that takes no
// requests of the child's and no log messages: it is never refused.
// Thread-safe.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/json_in.h"
#include "mcp/log_level.h"

namespace nv {

// What a client declared in its initialize's params.capabilities.
struct MCPClientCapabilities {
  bool sampling = false;
  bool elicitation = false;
  bool roots = false;
};

struct MCPSession {
  MCPClientCapabilities capabilities;
  // The lowest severity its client takes; a session that never set a level
  // takes every message the child sends, as MCP lets a server decide.
  MCPLogSeverity logFloor = 0;
};

class MCPSessions {
 public:
  static constexpr std::size_t kMaxSessions = 10'000;

  // Starts the session `id` (a new one: its client has just initialized),
  // forgetting the least recently used one when the table is full.
  void begin(const std::string& id, MCPClientCapabilities capabilities);
  // What is kept of session `id`, a copy; none when it is not known. Counts
  // as a use.
  std::optional<MCPSession> find(std::string_view id);
  // Sets the log level of session `id`; false when it is not known.
  bool setLogFloor(std::string_view id, MCPLogSeverity floor);
  // Forgets session `id`; false when it was not known.
  bool end(std::string_view id);

 private:
  struct Kept {
    MCPSession session;
    std::list<std::string>::iterator use;  // its place in uses_
  };
  // Under lock_: marks `kept` as the most recently used.
  void touch(Kept& kept);

  std::mutex lock_;
  std::list<std::string> uses_;  // session ids, the most recently used first
  std::unordered_map<std::string, Kept> kept_;
};

// The capabilities declared in `initialize`, a client's initialize request:
// a capability is declared when params.capabilities has a member of its
// name whose value is an object.
MCPClientCapabilities declaredCapabilities(const JsonNode& initialize);

}  // namespace nv
