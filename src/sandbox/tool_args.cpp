#include "sandbox/tool_args.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <forward_list>

#include "base/path_clean.h"
#include "sandbox/rel_path.h"

namespace nv {
namespace {

constexpr int maxLinkHops = 40;
// Room made at once for the components of a path, and for the answers of
// one look at the disk: enough for most paths under a home.
constexpr std::size_t kComponentsKept = 16;
constexpr std::size_t kAnswersKept = 8;

// Whether the tool takes `text` as a file-system path: "/", the
// in-document paths ("/body") and other absolute texts outside the home root
// are none; safeCLIArg has refused the rest.
bool namesFile(std::string_view text, const std::string& homeRoot) {
  if (text.empty()) return false;
  return !text.starts_with('/') || isWithinHomeRoot(cleanPath(text), homeRoot);
}

// The components still to walk, the next one last. They view the path
// being resolved and the link targets read on the way.
using PendingComponents = std::vector<std::string_view>;

// Puts the components of `path` before those pending.
void pushComponents(PendingComponents& pending, std::string_view path) {
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) pending.emplace_back(path.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

// The target of the link at `path`, whose lstat gave `linkSize`. Links
// under /proc report a size of zero, so the buffer grows until the target
// fits.
Result<std::string> readLink(const std::string& path, std::int64_t linkSize) {
  std::size_t size =
      std::max<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(linkSize, 0)), 256);
  while (true) {
    std::string target(size + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return systemError(ErrorKind::clientInput, "readlink", path, errno);
    if (static_cast<std::size_t>(length) <= size) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    size *= 2;
  }
}

}  // namespace

std::string withSlashes(std::string_view arg) {
  std::string text(arg);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

ArgumentValues argumentValues(std::string_view arg) {
  ArgumentValues values{arg};
  if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
    values.push_back(arg.substr(eq + 1));
  }
  if (arg.starts_with('-')) {
    if (const std::size_t colon = arg.find(':'); colon != std::string_view::npos) {
      values.push_back(arg.substr(colon + 1));
    }
  }
  return values;
}

std::string toolPathOf(std::string_view text, const std::string& homeRoot) {
  if (text.starts_with('/')) return std::string(text);
  std::string path;
  path.reserve(homeRoot.size() + 1 + text.size());
  path.append(homeRoot).append("/").append(text);
  return path;
}

std::vector<std::string> toolArgPaths(std::string_view arg, const std::string& homeRoot) {
  const std::string text = withSlashes(arg);
  std::vector<std::string> paths;
  for (std::string_view value : argumentValues(text)) {
    if (namesFile(value, homeRoot)) paths.push_back(toolPathOf(value, homeRoot));
  }
  return paths;
}

const DiskLook::Answer& DiskLook::lstatOf(const std::string& path) {
  for (const auto& [asked, answer] : answers_) {
    if (asked == path) return answer;
  }
  // The operands of a run share a few folders: room for their answers at once.
  if (answers_.empty()) answers_.reserve(kAnswersKept);
  struct stat st {};
  Answer answer;
  if (::lstat(path.c_str(), &st) == 0) {
    answer = {true, S_ISLNK(st.st_mode), S_ISREG(st.st_mode), static_cast<std::int64_t>(st.st_size)};
  }
  return answers_.emplace_back(path, answer).second;
}

Result<ResolvedPath> resolveExistingPrefix(std::string_view path) {
  DiskLook look;
  return resolveExistingPrefix(path, look);
}

Result<ResolvedPath> resolveExistingPrefix(std::string_view path, DiskLook& look) {
  PendingComponents pending;
  pending.reserve(kComponentsKept);
  std::forward_list<std::string> targets;  // what `pending` views beside `path`
  pushComponents(pending, path);
  ResolvedPath resolved{"/", true, false};
  int hops = 0;
  while (!pending.empty()) {
    const std::string_view name = pending.back();
    pending.pop_back();
    if (name == "." || name == "..") {
      if (name == "..") resolved.path = cleanPath(resolved.path + "/..");
      resolved.regularFile = false;
      continue;
    }
    // The next candidate is the resolved path with the name appended in
    // place, taken back off when it is a link.
    const std::size_t folderSize = resolved.path.size();
    if (resolved.path != "/") resolved.path += '/';
    resolved.path += name;
    // No file has a NUL in its name; the system call would see a shorter one.
    const DiskLook::Answer st = name.find('\0') == std::string_view::npos
                                    ? look.lstatOf(resolved.path)
                                    : DiskLook::Answer{};
    if (!st.found) {
      // Nothing more exists below here (or it cannot be read): the rest is
      // taken as written.
      std::string rest = std::move(resolved.path);
      for (auto part = pending.rbegin(); part != pending.rend(); ++part) {
        rest += '/';
        rest += *part;
      }
      return ResolvedPath{cleanPath(rest), false, false};
    }
    if (!st.link) {
      resolved.exists = true;
      resolved.regularFile = st.regularFile;
      continue;
    }
    if (++hops > maxLinkHops)
      return fail(ErrorKind::clientInput, "too many levels of symbolic links");
    auto target = readLink(resolved.path, st.size);
    if (!target) return target.error();
    resolved.path.resize(folderSize);
    if (target->starts_with('/')) resolved.path = "/";
    targets.push_front(std::move(*target));
    pushComponents(pending, targets.front());
  }
  return resolved;
}

ResolvedOperand resolveOperand(std::string_view text, OperandForm form, std::string_view spelling,
                               const std::string& homeRoot, DiskLook& look) {
  ResolvedOperand resolved{spelling, {}};
  std::vector<std::string> paths;
  if (form == OperandForm::argument) {
    paths = toolArgPaths(text, homeRoot);
  } else {
    paths.push_back(toolPathOf(text, homeRoot));
  }
  for (std::string& path : paths) {
    auto where = resolveExistingPrefix(path, look);
    resolved.paths.push_back({std::move(path), std::move(where)});
  }
  return resolved;
}

}  // namespace nv
