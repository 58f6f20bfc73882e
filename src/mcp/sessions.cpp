/*
 * Pairs a hash map with a list of ids in order of use, so that lookup and eviction need no scan.
 * Each map entry holds the iterator of its own list node, so an id must enter and leave both
 * containers under one hold of lock_. Even a lookup reorders the list, which is why it takes the
 * lock too.
 */
#include "mcp/sessions.h"

namespace nv {

void MCPSessions::begin(const std::string& id, MCPClientCapabilities capabilities) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (auto found = kept_.find(id); found != kept_.end()) {
    // Only the session is replaced, so the entry's list iterator stays valid; logFloor goes back
    // to 0.
    found->second.session = MCPSession{capabilities};
    touch(found->second);
    return;
  }
  if (kept_.size() >= kMaxSessions) {
    // The map entry goes first, because its key is read from the list node that pop_back destroys.
    kept_.erase(uses_.back());
    uses_.pop_back();
  }
  uses_.push_front(id);
  kept_.emplace(id, Kept{MCPSession{capabilities}, uses_.begin()});
}

std::optional<MCPSession> MCPSessions::find(std::string_view id) {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = kept_.find(std::string(id));
  if (found == kept_.end()) return std::nullopt;
  touch(found->second);
  return found->second.session;
}

bool MCPSessions::setLogFloor(std::string_view id, MCPLogSeverity floor) {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = kept_.find(std::string(id));
  if (found == kept_.end()) return false;
  found->second.session.logFloor = floor;
  touch(found->second);
  return true;
}

bool MCPSessions::end(std::string_view id) {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = kept_.find(std::string(id));
  if (found == kept_.end()) return false;
  // The iterator lives in the map entry, so the list node must go before it.
  uses_.erase(found->second.use);
  kept_.erase(found);
  return true;
}

void MCPSessions::touch(Kept& kept) { uses_.splice(uses_.begin(), uses_, kept.use); }

MCPClientCapabilities declaredCapabilities(const JsonNode& initialize) {
  const JsonNode* params = jsonMember(initialize, "params");
  const JsonNode* declared = params ? jsonMember(*params, "capabilities") : nullptr;
  if (declared == nullptr || declared->kind != JsonNode::Kind::kObject) return {};
  const auto has = [&](const char* name) {
    const JsonNode* value = jsonMember(*declared, name);
    return value != nullptr && value->kind == JsonNode::Kind::kObject;
  };
  return MCPClientCapabilities{has("sampling"), has("elicitation"), has("roots")};
}

}  // namespace nv
