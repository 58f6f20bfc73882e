#include "mcp/screen.h"

#include <optional>

#include "base/path_clean.h"
#include "base/percent.h"
#include "commands/tool_commands.h"
#include "json/json_out.h"
#include "sandbox/cli_args.h"
#include "sandbox/rel_path.h"
#include "sandbox/tool_args.h"

namespace nv {
namespace {

using Kind = JsonNode::Kind;

// The value of member `name` of the object `node`; null when the member is
// absent. Names are unique once readMCPMessage has passed.
const JsonNode* member(const JsonNode& object, std::string_view name) {
  for (const JsonMember& m : object.members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

// Member `name` of `object` when it has kind `want`; null when it is absent
// or null. `path` names the member in the mismatch message.
Result<const JsonNode*> typedMember(const JsonNode& object, std::string_view name, Kind want,
                                    std::string_view path) {
  const JsonNode* value = member(object, name);
  if (value == nullptr || value->kind == Kind::kNull) return nullptr;
  if (value->kind != want) {
    return jsonTypeMismatch(*value, path, want == Kind::kObject ? "object" : "string");
  }
  return value;
}

// The command a tool call runs: the "command" text argument when the tool is
// "vellix", else the tool's name ("" when it has none).
std::string_view effectiveCommand(const JsonNode* name, const JsonNode* arguments) {
  std::string_view command = name == nullptr ? std::string_view() : name->text;
  if (command == "vellix" && arguments != nullptr) {
    const JsonNode* named = member(*arguments, "command");
    if (named != nullptr && named->kind == Kind::kString) command = named->text;
  }
  return command;
}

}  // namespace

Result<> validateMCPRequest(const JsonNode& message, const std::string& homeRoot) {
  if (message.kind == Kind::kNull) return {};
  if (message.kind != Kind::kObject) return jsonTypeMismatch(message, "", "object");

  auto method = typedMember(message, "method", Kind::kString, "method");
  if (!method) return method.error();
  auto params = typedMember(message, "params", Kind::kObject, "params");
  if (!params) return params.error();
  const JsonNode* arguments = nullptr;
  const JsonNode* name = nullptr;
  if (*params != nullptr) {
    auto found = typedMember(**params, "name", Kind::kString, "params.name");
    if (!found) return found.error();
    name = *found;
    auto args = typedMember(**params, "arguments", Kind::kObject, "params.arguments");
    if (!args) return args.error();
    arguments = *args;
    // Never used, but a "_meta" of the wrong kind makes the message malformed.
    if (auto meta = typedMember(**params, "_meta", Kind::kObject, "params._meta"); !meta) {
      return meta.error();
    }
  }

  if (*method == nullptr || (*method)->text != "tools/call") return {};

  // A blocked tool is blocked with or without arguments: "install" run with
  // its defaults is still an install.
  const std::string_view command = effectiveCommand(name, arguments);
  if (toolCommand(command).refusedOverMcp) {
    return fail(ErrorKind::clientInput, "MCP tool command is not allowed: " + std::string(command));
  }
  if (arguments == nullptr) return {};

  // The command text was judged above; strings under a "command" of another
  // kind are no command, and are screened like any other.
  const JsonNode* commandMember = member(*arguments, "command");
  const bool commandIsText = commandMember != nullptr && commandMember->kind == Kind::kString;
  return forEachMCPArgumentString(
      *arguments, [&](const std::string& argument, const std::string& text) -> Result<> {
        if (argument == "command" && commandIsText) return {};
        if (isPathLikeMCPArg(argument)) {
          if (auto checked = validateMCPPathText(text, homeRoot); !checked) {
            return fail(ErrorKind::clientInput, argument + ": " + checked.error().message);
          }
          return {};
        }
        return safeCLIArg(text, homeRoot);
      });
}

const JsonNode* mcpToolCallArguments(const JsonNode& message) {
  if (message.kind != Kind::kObject) return nullptr;
  const JsonNode* method = member(message, "method");
  const JsonNode* params = member(message, "params");
  if (method == nullptr || method->kind != Kind::kString || method->text != "tools/call" ||
      params == nullptr || params->kind != Kind::kObject) {
    return nullptr;
  }
  const JsonNode* arguments = member(*params, "arguments");
  return arguments != nullptr && arguments->kind == Kind::kObject ? arguments : nullptr;
}

std::optional<std::string_view> mcpToolCallCommand(const JsonNode& message) {
  if (message.kind != Kind::kObject) return std::nullopt;
  const JsonNode* method = member(message, "method");
  if (method == nullptr || method->kind != Kind::kString || method->text != "tools/call") {
    return std::nullopt;
  }
  const JsonNode* params = member(message, "params");
  const JsonNode* name = params != nullptr && params->kind == Kind::kObject
                             ? member(*params, "name")
                             : nullptr;
  if (name != nullptr && name->kind != Kind::kString) name = nullptr;
  return effectiveCommand(name, mcpToolCallArguments(message));
}

bool isPathLikeMCPArg(std::string_view name) { return name == "file"; }

Result<> validateMCPPathText(std::string_view text, const std::string& homeRoot) {
  if (auto normalized = normalizeRelPath(text, false, homeRoot); !normalized) {
    return normalized.error();
  }
  // The tool gets the text as it stands: it reads a leading "/" as an
  // absolute path, which normalizeRelPath (made for home-relative paths)
  // strips, and it neither decodes "%2F" nor takes a backslash for a
  // separator, so "a%2Fb/../../x" is one component deep to normalizeRelPath
  // and outside the home root to the tool. Judge the text as the tool will.
  if (!isWithinHomeRoot(cleanPath(toolPathOf(text, homeRoot)), homeRoot)) {
    return fail(ErrorKind::clientInput, "path escapes the Nubora home mount");
  }
  return {};
}

bool isMCPNotification(const JsonNode& message) {
  return message.kind == Kind::kObject && member(message, "id") == nullptr;
}

}  // namespace nv
