// How the tool reads what it is given, and where that leads on the disk.
//
// The textual screens (rel_path.h, cli_args.h) keep ".." and foreign
// absolute paths out of tool arguments, but a symbolic link inside the home
// can still lead anywhere, and an MCP "file" may hold ".." after a link.
// Everything that needs to know which file a text names (the check of where
// it leads and the document locks) asks here, so that both see one file
// under one name whatever its spelling: a text is read as the tool reads it
// and resolved as the kernel resolves it.
#pragma once

#include <boost/container/static_vector.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nv {

// `arg` with every backslash read as "/", the separator the tool may take
// it for.
std::string withSlashes(std::string_view arg);

// The texts of one argument that the tool may open as paths: the argument
// itself, the value after its first "=" (key=value, --option=value), and,
// for an option (a leading "-"), the value after its first ":"
// (-option:value). The views point into `arg`.
using ArgumentValues = boost::container::static_vector<std::string_view, 3>;
ArgumentValues argumentValues(std::string_view arg);

// The absolute path the tool opens for `text`: the text itself when it
// begins with "/", else `homeRoot` (its working directory), "/" and the
// text. Deliberately not cleaned: the kernel takes ".." from where the
// links before it led.
std::string toolPathOf(std::string_view text, const std::string& homeRoot);

// The file-system paths the tool may open for one argument that passed
// safeCLIArg: toolPathOf each of argumentValues(withSlashes(arg)) that the
// tool would take as a path: relative ones, and absolute ones that clean to
// `homeRoot` or below; never "/", the in-document paths such as "/body", or
// other absolute texts. Relative words that are no file ("text", "--json")
// are included too: the caller decides what a missing file means.
// `homeRoot` must be absolute and clean. Pure and thread-safe.
std::vector<std::string> toolArgPaths(std::string_view arg, const std::string& homeRoot);

// Where a path leads: `path` with its links resolved, and whether something
// exists there (as stat, following links, would find it) and is a regular
// file.
struct ResolvedPath {
  std::string path;
  bool exists = false;
  bool regularFile = false;
};

// What lstat said of each path one check has asked about, so that the
// operands of one run, which mostly share the folders above them, are
// resolved against one look at the disk, each path asked once. One per
// check, on one thread; its answers age as the disk changes, so it must not
// outlive the check.
class DiskLook {
 public:
  struct Answer {
    bool found = false;  // lstat succeeded
    bool link = false;
    bool regularFile = false;
    std::int64_t size = 0;  // of a link: the length of its target, or 0
  };
  // lstat of `path`, asked of the disk the first time only.
  const Answer& lstatOf(const std::string& path);

 private:
  std::vector<std::pair<std::string, Answer>> answers_;
};

// `path` (absolute) resolved component by component as the kernel does:
// each symbolic link followed, dangling ones included (a create through a
// dangling link makes its target), before a later ".." is taken, so
// "link/.." is the parent of the link's target, not the link's folder. What
// does not exist is appended as written and cleaned. Fails with "too many
// levels of symbolic links" after 40 links, like the kernel. Reads the file
// system (lstat and readlink only), so the answer can be stale by the time
// it is used: callers that need a guarantee pair it with the kernel's
// bound. Thread-safe. The second form takes what `look` has seen already.
Result<ResolvedPath> resolveExistingPrefix(std::string_view path);
Result<ResolvedPath> resolveExistingPrefix(std::string_view path, DiskLook& look);

// How the tool takes an operand: as a command-line argument, whose embedded
// values it may open too (toolArgPaths), or as one path, opened as written
// (an MCP "file").
enum class OperandForm { argument, path };

// One operand and every path it names, each resolved: one look at the disk
// serves both the check of where it leads and the document locks.
struct ResolvedOperand {
  std::string_view spelling;  // as the client wrote it, for messages; the caller keeps it alive
  struct Path {
    std::string path;               // as the tool opens it, before resolution
    Result<ResolvedPath> resolved;  // resolveExistingPrefix(path)
  };
  std::vector<Path> paths;
};

// The paths of `text`, read in `form` and each resolved through `look`.
// `spelling` must outlive the result. Thread-safe.
ResolvedOperand resolveOperand(std::string_view text, OperandForm form, std::string_view spelling,
                               const std::string& homeRoot, DiskLook& look);

}  // namespace nv
