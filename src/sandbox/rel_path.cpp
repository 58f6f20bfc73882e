#include "sandbox/rel_path.h"

#include <algorithm>

#include "base/path_clean.h"
#include "base/percent.h"
#include "base/utf8.h"

namespace nv {
namespace {

// Unicode's White_Space property.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without white space at either end. Bytes that start no valid UTF-8
// sequence count as ordinary characters, so trimming stops at them.
std::string_view trimWhiteSpace(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Rune rune = decodeUtf8(text.substr(i));
    const std::size_t length = rune.length == 0 ? 1 : rune.length;
    if (rune.length == 0 || !isWhiteSpace(rune.code)) {
      begin = std::min(begin, i);
      end = i + length;
    }
    i += length;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

}  // namespace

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
  auto decoded = percentDecode(trimWhiteSpace(slashed));
  if (!decoded) return decoded.error();

  // Stripping before cleaning makes /../x read as ../x, which is refused,
  // instead of being absorbed at the root.
  const std::string_view unrooted =
      std::string_view(*decoded).substr(std::min(decoded->find_first_not_of('/'), decoded->size()));
  std::string relative = cleanPath(unrooted);

  if (relative == ".") {
    if (!allowRoot) return fail("empty path");
    return RelPath{std::move(relative), homeRoot};
  }
  if (hasParentComponent(relative)) return fail("path must stay inside the Nubora home mount");

  std::string absolute = cleanPath(homeRoot + "/" + relative);
  if (!isWithinHomeRoot(absolute, homeRoot)) return fail("path escapes the Nubora home mount");
  return RelPath{std::move(relative), std::move(absolute)};
}

}  // namespace nv
