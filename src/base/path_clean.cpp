#include "base/path_clean.h"

#include <algorithm>
#include <vector>

namespace nv {

namespace {

// Whether cleaning leaves `path` as it is: "/" or components that are
// neither empty, "." nor "..", with no slash at the end. Most paths the
// service cleans are so already.
bool isClean(std::string_view path) {
  if (path == "/") return true;
  std::size_t pos = path.starts_with('/') ? 1 : 0;
  for (;;) {
    const std::size_t slash = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, slash - pos);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == path.size()) return true;
    pos = slash + 1;
  }
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (isClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';

  std::vector<std::string_view> parts;
  std::size_t leadingDotDots = 0;  // ".." kept at the start of a relative path
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > leadingDotDots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leadingDotDots;
      }
      continue;
    }
    parts.push_back(part);
  }

  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace nv
