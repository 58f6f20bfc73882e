/*
 * Turns a command and its arguments into what a run needs: the slot flag passed in, a whole-home
 * flag, and one lock entry for each accepted path. The command alone picks the lock mode, so every
 * document of a run shares it. Repeated paths are not merged here.
 */
#include "runner/document_claims.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/utf8.h"
#include "sandbox/resolve.h"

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
      // Only the path's side is folded, so the listed endings must stay lowercase: "A.DOCX"
      // matches ".docx".
      return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
    });
  });
}

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

LockMode lockModeOf(std::string_view command) {
  // An unlisted command gets the exclusive lock, so a new reading command runs exclusively until
  // it is added.
  return std::ranges::find(kReadingCommands, command) != kReadingCommands.end()
             ? LockMode::shared
             : LockMode::exclusive;
}

RunNeeds runNeedsOf(std::string_view command, const std::vector<std::string_view>& arguments,
                    const std::string& homeRoot, bool slot) {
  RunNeeds needs;
  needs.slot = slot;
  needs.wholeHome = command == "batch";
  const LockMode mode = lockModeOf(command);
  for (std::string_view argument : arguments) {
    for (const std::string& path : toolArgPaths(argument, homeRoot)) {
      // The ending admits documents that do not exist yet; the stat admits existing files with
      // other names.
      if (!hasDocumentEnding(path) && !isRegularFile(path)) continue;
      auto resolved = resolveExistingPrefix(path);
      // Lowercasing gives "/h/A.docx" and "/h/a.docx" one key; a path that fails to resolve is
      // still claimed as written.
      needs.documents.push_back(
          {lowerCaseUnicode(resolved ? *resolved : path), std::string(argument), mode});
    }
  }
  return needs;
}

}  // namespace nv
