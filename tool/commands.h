// The command line of vellix-lite, run in-process: by main() for one-shot
// runs and by the MCP server for each tool call.
//
//   create FILE [--type docx|xlsx|pptx] [--force] [--json]
//   add FILE /body --type paragraph [--prop text=TEXT] [--json]
//   view FILE [text|outline|html] [--json]
//   validate FILE [--json]
//   help
//
// The other command words of the platform's tool are known and refused with
// "COMMAND: not supported by this stand-in". Relative paths resolve against
// the working directory.
#pragma once

#include <string>
#include <vector>

namespace vlite {

constexpr int kExitFailed = 1;  // the command ran and failed (missing file, bad package)
constexpr int kExitUsage = 2;   // the command line itself was refused

struct CommandOutcome {
  int exitCode = 0;
  std::string out;  // what goes to standard output
  std::string err;  // what goes to standard error
};

// Runs the command `args` (the command word first; "mcp" is not one of them,
// see main.cpp). Never writes to the process's own streams. With "--json"
// anywhere in the arguments, standard output carries one JSON object and a
// line feed, success or failure: {"ok":true,...} or {"ok":false,"error":...}.
// Failures always explain themselves on standard error as well.
CommandOutcome runCommand(const std::vector<std::string>& args);

// The help text that `help` prints.
std::string usageText();

}  // namespace vlite
