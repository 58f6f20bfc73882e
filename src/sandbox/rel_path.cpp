#include "sandbox/rel_path.h"

#include <algorithm>

#include "base/path_clean.h"
#include "base/percent.h"
#include "base/utf8.h"

namespace nv {

bool hasParentComponent(std::string_view path) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t slash = path.find('/', pos);
    if (path.substr(pos, slash == std::string_view::npos ? slash : slash - pos) == "..") {
      return true;
    }
    if (slash == std::string_view::npos) return false;
    pos = slash + 1;
  }
}

bool isWithinHomeRoot(std::string_view path, std::string_view homeRoot) {
  if (homeRoot == "/") return path.starts_with('/');
  return path == homeRoot || (path.size() > homeRoot.size() && path.starts_with(homeRoot) &&
                              path[homeRoot.size()] == '/');
}

Result<RelPath> normalizeRelPath(std::string_view clientPath, bool allowRoot,
                                 const std::string& homeRoot) {
  std::string slashed(clientPath);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');

  // Decoding comes after trimming: white space that decoding produces is part
  // of a name, and a decoded backslash is no separator.
  auto decoded = percentDecode(trimUnicodeSpace(slashed));
  if (!decoded) return decoded.error();

  // Stripping before cleaning makes /../x read as ../x, which is refused,
  // instead of being absorbed at the root.
  const std::string_view unrooted =
      std::string_view(*decoded).substr(std::min(decoded->find_first_not_of('/'), decoded->size()));
  std::string relative = cleanPath(unrooted);

  if (relative == ".") {
    if (!allowRoot) return fail(ErrorKind::clientInput, "empty path");
    return RelPath{std::move(relative), homeRoot};
  }
  if (hasParentComponent(relative))
    return fail(ErrorKind::clientInput, "path must stay inside the Nubora home mount");

  std::string absolute = cleanPath(homeRoot + "/" + relative);
  if (!isWithinHomeRoot(absolute, homeRoot))
    return fail(ErrorKind::clientInput, "path escapes the Nubora home mount");
  return RelPath{std::move(relative), std::move(absolute)};
}

}  // namespace nv
