#include "admission/document_claims.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"

namespace nv {
namespace {

constexpr std::array<std::string_view, 6> kReadingCommands = {"view",     "get",  "query",
                                                               "validate", "dump", "raw"};
constexpr std::array<std::string_view, 3> kDocumentEndings = {".docx", ".xlsx", ".pptx"};

bool hasDocumentEnding(std::string_view path) {
  return std::ranges::any_of(kDocumentEndings, [path](std::string_view ending) {
    if (path.size() < ending.size()) return false;
    const std::string_view tail = path.substr(path.size() - ending.size());
    return std::ranges::equal(tail, ending, [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
    });
  });
}

}  // namespace

LockMode lockModeOf(std::string_view command) {
  return std::ranges::find(kReadingCommands, command) != kReadingCommands.end()
             ? LockMode::shared
             : LockMode::exclusive;
}

RunNeeds runNeedsOf(std::string_view command, std::span<const ResolvedToolArg> arguments,
                    bool slot) {
  RunNeeds needs;
  needs.slot = slot;
  needs.wholeHome = command == "batch";
  const LockMode mode = lockModeOf(command);
  for (const ResolvedToolArg& argument : arguments) {
    for (const ResolvedToolArg::Path& path : argument.paths) {
      const bool regularFile = path.resolved && path.resolved->regularFile;
      if (!hasDocumentEnding(path.path) && !regularFile) continue;
      needs.documents.push_back(
          {lowerCaseUnicode(path.resolved ? path.resolved->path : path.path),
           std::string(argument.text), mode});
    }
  }
  return needs;
}

}  // namespace nv
