// vellix-lite: a stand-in for the platform's document tool, for development
// and demos. "vellix-lite mcp" serves MCP on standard input and output; any
// other command line runs one command (see tool/commands.h).
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tool/commands.h"
#include "tool/mcp_server.h"

namespace {

void writeAll(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "mcp") {
    std::ios::sync_with_stdio(false);
    vlite::serveMcp(std::cin, std::cout);
    return 0;
  }
  if (!args.empty() && args[0] == "mcp") {
    writeAll(stderr, "usage: vellix-lite mcp (it takes no arguments)\n");
    return vlite::kExitUsage;
  }
  const vlite::CommandOutcome outcome = vlite::runCommand(args);
  writeAll(stdout, outcome.out);
  writeAll(stderr, outcome.err);
  return outcome.exitCode;
}
