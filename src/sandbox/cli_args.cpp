#include "sandbox/cli_args.h"

#include <algorithm>
#include <optional>

#include "sandbox/rel_path.h"

namespace nv {
namespace {

// The path tests on `text` (the backslash-free copy of `arg` or of a value
// embedded in it). Raw components are tested, never a cleaned form, so a
// ".." is refused even where cleaning would land inside the home root.
Result<> screenPathText(std::string_view text, std::string_view arg, const std::string& homeRoot) {
  if (hasParentComponent(text)) {
    return fail("argument contains parent-directory traversal: " + std::string(arg));
  }
  if (!text.starts_with('/')) return {};
  if (isWithinHomeRoot(text, homeRoot) || text == "/") return {};
  if (std::ranges::any_of(documentPathPrefixes,
                          [text](std::string_view prefix) { return text.starts_with(prefix); })) {
    return {};
  }
  return fail(
      "absolute filesystem paths are not allowed; use paths relative to the Nubora home mount");
}

// The text after the first `separator` of `text`, if it has one.
std::optional<std::string_view> valueAfter(std::string_view text, char separator) {
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  return text.substr(at + 1);
}

}  // namespace

bool isAllowedCommand(std::string_view command) {
  return std::ranges::find(allowedCommands, command) != allowedCommands.end();
}

Result<> safeCLIArg(std::string_view arg, const std::string& homeRoot) {
  if (arg.find('\0') != std::string_view::npos) return fail("argument contains NUL");

  std::string testCopy(arg);
  std::replace(testCopy.begin(), testCopy.end(), '\\', '/');
  const std::string_view text = testCopy;
  if (auto whole = screenPathText(text, arg, homeRoot); !whole) return whole;

  // The tool reads key=value pairs and --option=value / -option:value forms,
  // and opens the values as paths: "src=/etc/passwd" must not pass merely
  // because the argument as a whole is relative.
  std::optional<std::string_view> embedded[] = {
      valueAfter(text, '='), text.starts_with('-') ? valueAfter(text, ':') : std::nullopt};
  for (const auto& value : embedded) {
    if (!value) continue;
    if (auto screened = screenPathText(*value, arg, homeRoot); !screened) return screened;
  }
  return {};
}

}  // namespace nv
