// Where the paths a client names end up once the file system has had its say.
//
// The textual screens (normalizeRelPath, safeCLIArg) keep ".." and foreign
// absolute paths out, but a symbolic link inside the home can still lead
// anywhere. These functions answer the two questions that need the disk: which
// file-system paths a tool argument may make the tool open, and what such a
// path resolves to. Both confinement checks and per-document ordering build on
// them, so that both see one file under one name whatever its spelling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nv {

// The file-system paths the tool may open for one argument that passed
// safeCLIArg: the argument itself and the values embedded in it (after its
// first "=", and after the first ":" of an option beginning with "-"), each
// read with backslashes as "/", as absolute clean paths. A text counts when
// the tool would take it as a path: relative ones (against `homeRoot`) and
// absolute ones within `homeRoot`; never "/", the in-document paths such as
// "/body", or other absolute texts. Relative words that are no file ("text",
// "--json") are included too: the caller decides what a missing file means.
// `homeRoot` must be absolute and clean. Pure and thread-safe.
std::vector<std::string> toolArgPaths(std::string_view arg, const std::string& homeRoot);

// Where a path leads: `path` with its links resolved, and whether it names
// an existing regular file there.
struct ResolvedPath {
  std::string path;
  bool regularFile = false;
};

// `path` (absolute) with the longest leading part that exists resolved
// through every symbolic link, dangling ones included (a create through a
// dangling link makes its target), and the remaining components appended as
// written and cleaned. "." and ".." are taken where the links before them
// led, as the kernel takes them: "link/.." is the parent of the link's
// target, not the link's folder. Fails with "too many levels of symbolic
// links" after 40 links, like the kernel. Reads the file system (lstat and
// readlink only), so the answer can be stale by the time it is used: callers
// that need a guarantee pair it with a kernel-enforced bound. Thread-safe.
Result<ResolvedPath> resolveExistingPrefix(std::string_view path);

// One screened tool argument and every path it names (toolArgPaths), each
// resolved: one look at the disk serves both the confinement check and the
// document locks, which must see one file under one name.
struct ResolvedToolArg {
  std::string_view text;  // the argument as written; the caller keeps it alive
  struct Path {
    std::string path;                   // as toolArgPaths gives it
    Result<ResolvedPath> resolved;      // resolveExistingPrefix(path)
  };
  std::vector<Path> paths;
};

// toolArgPaths(arg, homeRoot), each resolved. `arg` must outlive the
// result. Thread-safe.
ResolvedToolArg resolveToolArg(std::string_view arg, const std::string& homeRoot);

}  // namespace nv
