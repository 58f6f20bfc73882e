#include "sandbox/resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>

#include "base/path_clean.h"
#include "sandbox/rel_path.h"

namespace nv {
namespace {

constexpr int maxLinkHops = 40;

// The absolute clean path the tool would open for `text`, if it is a path.
std::optional<std::string> pathOf(std::string_view text, const std::string& homeRoot) {
  if (text.empty()) return std::nullopt;
  if (!text.starts_with('/')) return cleanPath(homeRoot + "/" + std::string(text));
  // "/", the in-document paths ("/body") and other absolute texts outside
  // the home root are no paths here; safeCLIArg has refused the rest.
  std::string absolute = cleanPath(text);
  if (!isWithinHomeRoot(absolute, homeRoot)) return std::nullopt;
  return absolute;
}

void pushComponents(std::deque<std::string>& into, std::string_view path) {
  std::deque<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = std::min(path.find('/', pos), path.size());
    if (slash > pos) parts.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  into.insert(into.begin(), parts.begin(), parts.end());
}

// The target of the link at `path`; `st` is its lstat. Links under /proc
// report a size of zero, so the buffer grows until the target fits.
Result<std::string> readLink(const std::string& path, const struct stat& st) {
  std::size_t size = std::max<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), 256);
  while (true) {
    std::string target(size + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return systemError("readlink", path, errno);
    if (static_cast<std::size_t>(length) <= size) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    size *= 2;
  }
}

std::string joined(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

std::vector<std::string> toolArgPaths(std::string_view arg, const std::string& homeRoot) {
  std::string text(arg);
  std::replace(text.begin(), text.end(), '\\', '/');
  const std::string_view view = text;

  std::vector<std::string> paths;
  auto add = [&](std::string_view candidate) {
    if (auto path = pathOf(candidate, homeRoot)) paths.push_back(std::move(*path));
  };
  add(view);
  if (const std::size_t eq = view.find('='); eq != std::string_view::npos) add(view.substr(eq + 1));
  if (view.starts_with('-')) {
    if (const std::size_t colon = view.find(':'); colon != std::string_view::npos) {
      add(view.substr(colon + 1));
    }
  }
  return paths;
}

Result<ResolvedPath> resolveExistingPrefix(std::string_view path) {
  std::deque<std::string> pending;
  pushComponents(pending, path);
  ResolvedPath resolved{"/", false};
  int hops = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "." || name == "..") {
      if (name == "..") resolved.path = cleanPath(resolved.path + "/..");
      resolved.regularFile = false;
      continue;
    }
    const std::string candidate = joined(resolved.path, name);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      // Nothing more exists below here (or it cannot be read): the rest is
      // taken as written.
      std::string rest = candidate;
      for (const std::string& part : pending) rest += "/" + part;
      return ResolvedPath{cleanPath(rest), false};
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = {candidate, S_ISREG(st.st_mode)};
      continue;
    }
    if (++hops > maxLinkHops) return fail("too many levels of symbolic links");
    auto target = readLink(candidate, st);
    if (!target) return target.error();
    if (target->starts_with('/')) resolved.path = "/";
    pushComponents(pending, *target);
  }
  return resolved;
}

ResolvedToolArg resolveToolArg(std::string_view arg, const std::string& homeRoot) {
  ResolvedToolArg resolved{arg, {}};
  for (std::string& path : toolArgPaths(arg, homeRoot)) {
    auto where = resolveExistingPrefix(path);
    resolved.paths.push_back({std::move(path), std::move(where)});
  }
  return resolved;
}

}  // namespace nv
