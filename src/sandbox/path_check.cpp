/*
 * Resolves the permitted folders once, at construction, then compares the link-resolved form of
 * each path with them. checkPath does the resolving itself, while checkOperand reuses results its
 * caller already holds; both leave the verdict to admits.
 */
#include "sandbox/path_check.h"

#include <algorithm>

#include "base/path_clean.h"
#include "sandbox/rel_path.h"
#include "sandbox/tool_args.h"
#include "metrics/metrics.h"

namespace nv {

PathCheck::PathCheck(const std::string& homeRoot, const std::vector<std::string>& extraFolders)
    : bounded_(true) {
  roots_.reserve(extraFolders.size() + 1);
  roots_.push_back(homeRoot);
  for (const std::string& folder : extraFolders) {
    // A relative folder is dropped because resolution starts at "/": "data" would otherwise admit
    // "/data".
    if (folder.starts_with('/')) roots_.push_back(cleanPath(folder));
  }
  // Roots must be in resolved form to match: if /home/u links to /mnt/u, paths below it resolve to
  // /mnt/u/...
  std::erase_if(roots_, [](std::string& root) {
    auto resolved = resolveExistingPrefix(root);
    if (!resolved) return true;
    root = std::move(resolved->path);
    return false;
  });
}

Result<> PathCheck::checkPath(std::string_view path, std::string_view clientText) const {
  if (!bounded_) return {};
  return admits(resolveExistingPrefix(path), clientText);
}

Result<> PathCheck::checkOperand(const ResolvedOperand& operand) const {
  if (!bounded_) return {};
  // An operand that names no paths passes.
  for (const ResolvedOperand::Path& path : operand.paths) {
    if (auto checked = admits(path.resolved, operand.spelling); !checked) return checked;
  }
  return {};
}

Result<> PathCheck::admits(const Result<ResolvedPath>& resolved,
                             std::string_view clientText) const {
  // A failed resolution, or an empty roots_, falls through to the refusal.
  if (resolved && std::ranges::any_of(roots_, [&](const std::string& root) {
        return isWithinHomeRoot(resolved->path, root);
      })) {
    return {};
  }
  metrics::countRefusal(metrics::Refusal::confinement);
  return fail(ErrorKind::clientInput, "path leaves the home root: " + std::string(clientText));
}

}  // namespace nv
