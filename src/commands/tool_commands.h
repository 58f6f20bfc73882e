// The tool's commands as the service treats them, in one table: which ones
// a client may run through HTTP, which only read their documents, which may
// touch any document of the home, and which no MCP tool call may run.
// Commands that are not in the table (an MCP tool's own name, say) are none
// of these: they may run over MCP and write what they name.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace nv {

struct ToolCommand {
  std::string_view name;
  bool overHttp = false;      // /api/cli runs it
  bool readsOnly = false;     // its documents are shared with other readers
  bool wholeHome = false;     // it names its documents in a file the service does not read
  bool refusedOverMcp = false;
};

inline constexpr auto kToolCommands = std::to_array<ToolCommand>({
    {.name = "add", .overHttp = true},
    {.name = "add-part", .overHttp = true},
    {.name = "batch", .overHttp = true, .wholeHome = true},
    {.name = "create", .overHttp = true},
    {.name = "dump", .overHttp = true, .readsOnly = true},
    {.name = "get", .overHttp = true, .readsOnly = true},
    {.name = "help", .overHttp = true},
    {.name = "import", .overHttp = true},
    {.name = "load_skill", .overHttp = true},
    {.name = "merge", .overHttp = true},
    {.name = "move", .overHttp = true},
    {.name = "query", .overHttp = true, .readsOnly = true},
    {.name = "raw", .overHttp = true, .readsOnly = true},
    {.name = "raw-set", .overHttp = true},
    {.name = "refresh", .overHttp = true},
    {.name = "remove", .overHttp = true},
    {.name = "set", .overHttp = true},
    {.name = "swap", .overHttp = true},
    {.name = "validate", .overHttp = true, .readsOnly = true},
    {.name = "view", .overHttp = true, .readsOnly = true},
    {.name = "mcp", .refusedOverMcp = true},
    {.name = "install", .refusedOverMcp = true},
    {.name = "config", .refusedOverMcp = true},
});

// The table's row for `name` (exact byte equality), or a row of no
// properties for a command it does not list.
constexpr ToolCommand toolCommand(std::string_view name) {
  const auto* row = std::ranges::find(kToolCommands, name, &ToolCommand::name);
  return row == kToolCommands.end() ? ToolCommand{.name = name} : *row;
}

// The commands a client may run through HTTP, in the table's order.
inline constexpr auto allowedCommands = [] {
  std::array<std::string_view, std::ranges::count_if(kToolCommands, &ToolCommand::overHttp)>
      names{};
  std::size_t next = 0;
  for (const ToolCommand& command : kToolCommands) {
    if (command.overHttp) names[next++] = command.name;
  }
  return names;
}();
static_assert(allowedCommands.size() == 20);

}  // namespace nv
