// Confining client paths to the home root.
//
// Every file or directory path a client names goes through normalizeRelPath
// before the service touches the file system or hands it to the tool. The
// rule is purely textual: it never looks at the disk and resolves no symbolic
// links, so callers still find out for themselves whether the path exists.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nv {

struct RelPath {
  // "." for the home root itself, otherwise non-empty components joined by
  // "/" with no ".", ".." or empty component and no leading or trailing "/".
  // Echoed to clients and passed to the tool, which runs in the home root.
  std::string relative;
  // The home root, or the home root, "/" and `relative`: what the service's
  // own file-system calls use.
  std::string absolute;
};

// Maps `clientPath` (bytes as the transport delivered them) to its place
// under `homeRoot`, which must be absolute and clean. In order: backslashes
// become "/"; Unicode white space is trimmed at both ends; "%XX" escapes are
// decoded in one pass ("+" stays "+"); leading "/" go; the path is cleaned
// lexically. The home root itself passes only when `allowRoot` is true
// ("empty path" otherwise); a ".." left after cleaning fails with "path must
// stay inside the Nubora home mount"; a result outside the home root fails
// with "path escapes the Nubora home mount"; a malformed escape fails with
// `invalid URL escape "%zz"`. Decoded bytes are kept as they are, NUL
// included: callers must not hand such a path to the C library as is.
// Pure and thread-safe.
Result<RelPath> normalizeRelPath(std::string_view clientPath, bool allowRoot,
                                 const std::string& homeRoot);

// Whether the absolute, clean `path` is `homeRoot` or lies below it. A
// sibling whose name merely begins with the home root's name is outside. A
// home root of "/" holds every absolute path: the whole file system is then
// the home drive, and refusing everything but "/" would leave the service
// useless rather than safer.
bool isWithinHomeRoot(std::string_view path, std::string_view homeRoot);

// Whether some "/"-separated component of `path` is exactly "..". Three dots
// or "..x" are ordinary names.
bool hasParentComponent(std::string_view path);

}  // namespace nv
