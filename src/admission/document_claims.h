// Which documents a tool command may touch, and how: the gate's needs for
// one command line.
//
// The service knows nothing of the tool's grammar, so the rule is
// conservative: locking a document that the command never opens only costs
// a wait, while a missed lock loses a write.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "admission/run_gate.h"
#include "sandbox/resolve.h"

namespace nv {

// The mode in which `command` (the command word, or an MCP tool call's
// effective command) locks what it names: shared for the commands that only
// read ("view", "get", "query", "validate", "dump", "raw"), else exclusive.
LockMode lockModeOf(std::string_view command);

// The needs of running `command` with `arguments`, each screened and
// resolved against the home root as the tool takes it (resolveToolArg). An
// argument, or a value embedded in it, names a document when it names an
// existing regular file (links followed) or ends in ".docx", ".xlsx" or
// ".pptx" in any letter case; in-document paths ("/body") never do. A
// document's key is its path with every symbolic link of its existing part
// resolved, lower-cased (a case-insensitive mount makes "A.docx" and
// "a.docx" one file), so every spelling of one file has one key; its
// spelling is the argument as written. "batch", whose documents are named
// in a file the service does not read, needs the whole home. `slot` is
// whether the run is a one-shot process. Reads nothing from the disk.
RunNeeds runNeedsOf(std::string_view command, std::span<const ResolvedToolArg> arguments,
                    bool slot);

}  // namespace nv
