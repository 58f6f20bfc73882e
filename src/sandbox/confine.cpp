/*
 * Bounds file-system paths to a set of root folders by comparing them after symbolic links are
 * resolved. The constructor resolves the roots once, while each check resolves its path afresh.
 */
#include "sandbox/confine.h"

#include <algorithm>

#include "base/path_clean.h"
#include "sandbox/rel_path.h"
#include "sandbox/resolve.h"

namespace nv {

Confinement::Confinement(const std::string& homeRoot, const std::vector<std::string>& extraFolders)
    : bounded_(true) {
  roots_.reserve(extraFolders.size() + 1);
  roots_.push_back(homeRoot);
  for (const std::string& folder : extraFolders) {
    if (folder.starts_with('/')) roots_.push_back(cleanPath(folder));
  }
  // Paths are compared in resolved form, so with /home linked to /data, /home/a is tested as
  // /data/a. A root that fails to resolve, as in a link loop, admits nothing.
  std::erase_if(roots_, [](std::string& root) {
    auto resolved = resolveExistingPrefix(root);
    if (!resolved) return true;
    root = std::move(*resolved);
    return false;
  });
}

Result<> Confinement::checkPath(std::string_view path, std::string_view clientText) const {
  if (!bounded_) return {};
  auto resolved = resolveExistingPrefix(path);
  if (resolved && std::ranges::any_of(roots_, [&](const std::string& root) {
        return isWithinHomeRoot(*resolved, root);
      })) {
    return {};
  }
  // A path that cannot be resolved is refused too.
  return fail("path leaves the home root: " + std::string(clientText));
}

Result<> Confinement::checkToolArg(std::string_view arg, const std::string& homeRoot) const {
  if (!bounded_) return {};
  // "--out=a/b" yields both homeRoot/--out=a/b and homeRoot/a/b, and each must pass.
  for (const std::string& path : toolArgPaths(arg, homeRoot)) {
    if (auto checked = checkPath(path, arg); !checked) return checked;
  }
  return {};
}

}  // namespace nv
