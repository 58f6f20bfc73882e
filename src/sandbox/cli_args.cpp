#include "sandbox/cli_args.h"

#include <algorithm>

#include "sandbox/rel_path.h"
#include "sandbox/tool_args.h"

namespace nv {
namespace {

// The path tests on `text` (the backslash-free copy of `arg` or of a value
// embedded in it). Raw components are tested, never a cleaned form, so a
// ".." is refused even where cleaning would land inside the home root.
Result<> screenPathText(std::string_view text, std::string_view arg, const std::string& homeRoot) {
  if (hasParentComponent(text)) {
    return fail(ErrorKind::clientInput,
                "argument contains parent-directory traversal: " + std::string(arg));
  }
  if (!text.starts_with('/')) return {};
  if (isWithinHomeRoot(text, homeRoot) || text == "/") return {};
  if (std::ranges::any_of(documentPathPrefixes,
                          [text](std::string_view prefix) { return text.starts_with(prefix); })) {
    return {};
  }
  return fail(
      ErrorKind::clientInput,
      "absolute filesystem paths are not allowed; use paths relative to the Nubora home mount");
}

}  // namespace

bool isAllowedCommand(std::string_view command) {
  return toolCommand(command).overHttp;
}

Result<> safeCLIArg(std::string_view arg, const std::string& homeRoot) {
  if (arg.find('\0') != std::string_view::npos)
    return fail(ErrorKind::clientInput, "argument contains NUL");

  // The tool opens the values of key=value pairs and --option=value /
  // -option:value forms as paths: "src=/etc/passwd" must not pass merely
  // because the argument as a whole is relative.
  const std::string text = withSlashes(arg);
  for (std::string_view value : argumentValues(text)) {
    if (auto screened = screenPathText(value, arg, homeRoot); !screened) return screened;
  }
  return {};
}

}  // namespace nv
