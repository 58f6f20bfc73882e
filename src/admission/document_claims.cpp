/*
 * Turns the resolved operands of one command into the claims that the gate locks. runNeedsOf adds
 * a claim for each path that counts as a document and leaves repeats in. lockedSpellings then
 * skips those repeats with firstOfItsKey, so both rely on equal keys meaning one document.
 */
#include "admission/document_claims.h"

#include <algorithm>
#include <array>

#include "base/path_clean.h"
#include "base/utf8.h"
#include "commands/tool_commands.h"

namespace nv {
namespace {

// Kept in lower case, since only the path's letters are folded before the comparison.
constexpr std::array<std::string_view, 3> kDocumentEndings = {".docx", ".xlsx", ".pptx"};

}  // namespace

bool hasDocumentEnding(std::string_view path) {
  return std::ranges::any_of(kDocumentEndings, [path](std::string_view ending) {
    if (path.size() < ending.size()) return false;
    const std::string_view tail = path.substr(path.size() - ending.size());
    return std::ranges::equal(tail, ending, [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
    });
  });
}

bool firstOfItsKey(const RunNeeds& needs, std::size_t at) {
  const std::string& key = needs.documents[at].key;
  const auto first = std::find_if(needs.documents.begin(), needs.documents.end(),
                                  [&](const DocumentClaim& c) { return c.key == key; });
  // With keys a, b, a, claim 2 finds index 0 and so is a repeat; `at` must be a valid index.
  return first == needs.documents.begin() + static_cast<std::ptrdiff_t>(at);
}

std::vector<std::string> lockedSpellings(const RunNeeds& needs) {
  std::vector<std::string> spellings;
  for (std::size_t at = 0; at < needs.documents.size(); ++at) {
    if (firstOfItsKey(needs, at)) spellings.push_back(needs.documents[at].spelling);
  }
  return spellings;
}

RunNeeds runNeedsOf(std::string_view command, std::span<const ResolvedOperand> operands,
                    bool slot) {
  const ToolCommand properties = toolCommand(command);
  RunNeeds needs;
  needs.slot = slot;
  needs.wholeHome = properties.wholeHome;
  const LockMode mode = properties.readsOnly ? LockMode::shared : LockMode::exclusive;
  for (const ResolvedOperand& operand : operands) {
    for (const ResolvedOperand::Path& path : operand.paths) {
      const bool regularFile = path.resolved && path.resolved->regularFile;
      // The ending alone is enough, so a path that did not resolve can still be locked.
      if (!hasDocumentEnding(path.path) && !regularFile) continue;
      const std::string where = path.resolved ? path.resolved->path : cleanPath(path.path);
      // An unresolved path leaves the claim's path empty, and keepVersionsFor then passes it over.
      needs.documents.push_back({lowerCaseUnicode(where), std::string(operand.spelling), mode,
                                 path.resolved ? where : std::string()});
    }
  }
  return needs;
}

}  // namespace nv
