// Screening of MCP messages before they reach the tool's MCP server.
//
// A message is read once (readMCPMessage, mcp/message.h) and every question
// screening asks is answered from its tree, so what screening judges is
// exactly what the child will read. Screening only reads: the child gets
// the body as the client sent it. Member names are compared exactly,
// letter case included, as JSON-RPC asks. All functions are pure and
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "json/json_in.h"

namespace nv {

// Whether the message may go on to the child. The top level must be an
// object or null; "method" and "params"."name" must be texts, "params",
// "params"."arguments" and "params"."_meta" objects (null counts as absent);
// a wrong kind fails with a message naming the kind found and the member.
// A "tools/call" whose effective command (the "command" text argument when
// the tool is "vellix", else the tool name) is "mcp", "install" or "config"
// fails with "MCP tool command is not allowed: %s". Then every string in
// "arguments" is screened, in the order the message writes them, and the
// first refusal is the result: a string under the "command" member, when
// that member is a text, is the command itself and passes; a string
// anywhere under "file" must pass validateMCPPathText (failing with
// "file: " and its failure); every other string, at any depth, must pass
// safeCLIArg as a command-line argument does, failing with its message.
// The tool opens whatever it is given, so no string reaches it unscreened.
Result<> validateMCPRequest(const JsonNode& message, const std::string& homeRoot);

// The "arguments" object of a "tools/call" message that passed
// validateMCPRequest, pointing into `message`; null for any other message
// and for a call without arguments (absent or null).
const JsonNode* mcpToolCallArguments(const JsonNode& message);

// The effective command of a "tools/call" message that passed
// validateMCPRequest, pointing into `message`: the "command" text argument
// when the tool is "vellix", else the tool's name, "" when it has none.
// Nothing for any other message.
std::optional<std::string_view> mcpToolCallCommand(const JsonNode& message);

// Whether an argument of this name holds a path: exactly "file".
bool isPathLikeMCPArg(std::string_view name);

// Checks one string of a path-like argument. It must pass normalizeRelPath
// (home root not allowed) and, read as the tool reads it (undecoded,
// absolute when it begins with "/", else relative to the home root), must
// clean to the home root or a path below it.
Result<> validateMCPPathText(std::string_view text, const std::string& homeRoot);

// Calls `visit(name, text)` for every string value anywhere in `arguments`
// (a tool call's "arguments" object), in the order the message writes them:
// members and list elements in order, lists and objects entered at any
// depth. `name` is the member directly inside `arguments` under which the
// string stands, `text` the decoded string; member names themselves are not
// visited. Both references live as long as `arguments`. When `visit`
// returns Result<>, the walk stops at its first failure and returns it;
// when it returns void, every string is visited. Depth is bounded by the
// parser's limit.
template <typename Visit>
Result<> forEachMCPArgumentString(const JsonNode& arguments, Visit&& visit);

// Whether a message that passed validateMCPRequest is a notification: an
// object with no "id" member at all (an "id" of null counts as present),
// whatever its method. JSON-RPC answers no such message, so nothing is to be
// waited for.
bool isMCPNotification(const JsonNode& message);

namespace mcp_detail {

template <typename Visit>
Result<> visitStrings(const JsonNode& node, const std::string& name, Visit& visit) {
  switch (node.kind) {
    case JsonNode::Kind::kString:
      if constexpr (std::is_void_v<
                        std::invoke_result_t<Visit&, const std::string&, const std::string&>>) {
        visit(name, node.text);
        return {};
      } else {
        return visit(name, node.text);
      }
    case JsonNode::Kind::kArray:
      for (const JsonNode& item : node.items) {
        if (auto visited = visitStrings(item, name, visit); !visited) return visited;
      }
      return {};
    case JsonNode::Kind::kObject:
      for (const JsonMember& member : node.members) {
        if (auto visited = visitStrings(member.value, name, visit); !visited) return visited;
      }
      return {};
    default:
      return {};
  }
}

}  // namespace mcp_detail

template <typename Visit>
Result<> forEachMCPArgumentString(const JsonNode& arguments, Visit&& visit) {
  for (const JsonMember& argument : arguments.members) {
    if (auto visited = mcp_detail::visitStrings(argument.value, argument.name, visit); !visited) {
      return visited;
    }
  }
  return {};
}

}  // namespace nv
