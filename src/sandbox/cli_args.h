// Screening the command lines that clients ask the document tool to run.
//
// The screen knows nothing of the tool's grammar, so it cannot tell which
// arguments are file paths: one rule covers every argument. It keeps
// parent-directory steps out and admits absolute paths only where they name
// the home root or below, "/" alone, or one of the tool's in-document paths.
// Arguments are never rewritten: an admitted argument reaches the tool byte
// for byte as the client sent it.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "commands/tool_commands.h"

namespace nv {

// Absolute arguments beginning with one of these bytes are the tool's own
// in-document paths (element names, then the package part folders of .docx,
// .pptx and .xlsx files), not file-system paths. No separator is needed
// after an element name ("/Sheet1"); the folders end in "/".
inline constexpr std::array<std::string_view, 16> documentPathPrefixes = {
    "/body",  "/document", "/footer", "/header", "/notes", "/presentation", "/section", "/Sheet",
    "/sheet", "/slide",    "/style",  "/styles", "/theme", "/word/",        "/ppt/",    "/xl/"};

// Whether a client may run `command` through HTTP (allowedCommands).
bool isAllowedCommand(std::string_view command);

// Whether `arg` may reach the tool, whose working directory is `homeRoot`
// (absolute and clean). Refuses, in this order of tests: a NUL byte ("argument
// contains NUL"); a component exactly ".." once backslashes read as "/"
// ("argument contains parent-directory traversal: ARG"); an absolute path
// outside the home root that is neither "/" nor an in-document path
// ("absolute filesystem paths are not allowed; use paths relative to the
// Nubora home mount"). The value embedded in an argument (after its first
// "=", and after the first ":" of an option beginning with "-") must pass the
// same tests, because the tool opens such values as paths; a refusal still
// names the whole argument. Pure and thread-safe.
Result<> safeCLIArg(std::string_view arg, const std::string& homeRoot);

}  // namespace nv
