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
#include <vector>

#include "admission/run_gate.h"
#include "sandbox/tool_args.h"

namespace nv {

// The needs of running `command` with `operands`, each screened and
// resolved as the tool takes it (resolveOperand). A path of an operand names
// a document when it leads to an existing regular file or ends in ".docx",
// ".xlsx" or ".pptx" in any letter case; in-document paths ("/body") never
// do. A document's key is where its path leads, lower-cased (a
// case-insensitive mount makes "A.docx" and "a.docx" one file), so every
// spelling of one file has one key; its spelling is the operand's. Commands
// that only read (tool_commands.h) share their documents, the others hold
// them alone; one that names its documents in a file the service does not
// read needs the whole home. `slot` is whether the run is a one-shot
// process. Reads nothing from the disk.
RunNeeds runNeedsOf(std::string_view command, std::span<const ResolvedOperand> operands,
                    bool slot);

// Whether `path` ends in ".docx", ".xlsx" or ".pptx", in any letter case.
bool hasDocumentEnding(std::string_view path);

// Whether claim `at` of `needs` is the first with its key: each document
// once, however many spellings name it.
bool firstOfItsKey(const RunNeeds& needs, std::size_t at);

// The documents `needs` locks, one per key, each as the client first wrote
// it, in the order written: for the audit line.
std::vector<std::string> lockedSpellings(const RunNeeds& needs);

}  // namespace nv
