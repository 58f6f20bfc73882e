/*
 * Works out where a path leads, and whether an argument text stays under a root, by splitting
 * strings at slashes without touching the file system. resolvedComponents replays the pieces on a
 * stack, and resolvesWithin compares two such stacks from the bottom up. argumentStaysInside
 * applies these rules to each text that judgedTexts derives from one argument. The string_view
 * results point into the caller's text, so that text must outlive them.
 */
#include "oracle.h"

#include <algorithm>
#include <cstdio>

#include "base/percent.h"
#include "check.h"
#include "sandbox/cli_args.h"

namespace nv::fuzz {

void invariantBroken(const char* condition, const char* file, int line, std::string_view input) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n  input: %s\n", file, line, condition,
               quoted(input).c_str());
  __builtin_trap();
}

std::vector<std::string_view> splitAtSlashes(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      pieces.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

bool hasComponent(std::string_view path, std::string_view name) {
  return std::ranges::count(splitAtSlashes(path), name) > 0;
}

std::vector<std::string_view> resolvedComponents(std::string_view path) {
  std::vector<std::string_view> stack;
  for (std::string_view piece : splitAtSlashes(path)) {
    if (piece.empty() || piece == ".") continue;
    if (piece != "..") {
      stack.push_back(piece);
    } else if (!stack.empty()) {
      stack.pop_back();
    }
  }
  return stack;
}

bool resolvesWithin(std::string_view path, std::string_view root) {
  if (!path.starts_with('/')) return false;
  const auto resolved = resolvedComponents(path);
  const auto rootParts = resolvedComponents(root);
  // The size test must come first, since std::equal reads as many resolved components as the root
  // has. Whole components are compared, so /homework is not within /home.
  return resolved.size() >= rootParts.size() &&
         std::equal(rootParts.begin(), rootParts.end(), resolved.begin());
}

bool isDocumentPath(std::string_view text) {
  return std::ranges::any_of(documentPathPrefixes,
                             [text](std::string_view prefix) { return text.starts_with(prefix); });
}

std::vector<std::string> judgedTexts(std::string_view arg) {
  std::string copy(arg);
  std::ranges::replace(copy, '\\', '/');
  std::vector<std::string> texts = {copy};
  // For -o=a:b the texts are the whole argument, then a:b, then b from the colon rule below.
  if (const auto eq = copy.find('='); eq != std::string::npos) texts.push_back(copy.substr(eq + 1));
  if (const auto colon = copy.find(':'); copy.starts_with('-') && colon != std::string::npos) {
    texts.push_back(copy.substr(colon + 1));
  }
  return texts;
}

bool argumentStaysInside(std::string_view arg, std::string_view home) {
  if (arg.find('\0') != std::string_view::npos) return false;
  return std::ranges::all_of(judgedTexts(arg), [home](const std::string& text) {
    // A relative text fails on any "..", even in a/../b, which would stay inside.
    if (!text.starts_with('/')) return !hasComponent(text, "..");
    return text == "/" || isDocumentPath(text) || resolvesWithin(text, home);
  });
}

}  // namespace nv::fuzz
