// safeCLIArg against the screening rule restated: an argument is admitted
// exactly when it holds no NUL and its backslash-free copy, and each value
// embedded in that copy, is relative and free of "..", or names the home
// root or below, "/" alone, or an in-document path.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "home_roots.h"
#include "oracle.h"
#include "sandbox/cli_args.h"

namespace {

using nv::fuzz::hasComponent;
using nv::fuzz::judgedTexts;

// The rule as written: the home root is compared as text, without cleaning.
bool admissibleText(std::string_view text, const std::string& home) {
  if (hasComponent(text, "..")) return false;
  if (!text.starts_with('/') || text == "/" || nv::fuzz::isDocumentPath(text)) return true;
  if (home == "/") return true;
  return text == home || (text.starts_with(home) && text.substr(home.size()).starts_with('/'));
}

bool admissible(std::string_view arg, const std::string& home) {
  if (arg.find('\0') != std::string_view::npos) return false;
  return std::ranges::all_of(
      judgedTexts(arg), [&home](const std::string& text) { return admissibleText(text, home); });
}

bool isOwnRefusal(const std::string& message, std::string_view arg) {
  return message == "argument contains NUL" ||
         message == "argument contains parent-directory traversal: " + std::string(arg) ||
         message ==
             "absolute filesystem paths are not allowed; use paths relative to the Nubora home "
             "mount";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view arg(reinterpret_cast<const char*>(data), size);
  for (const std::string& home : nv::fuzz::kHomeRoots) {
    const auto screened = nv::safeCLIArg(arg, home);
    NV_FUZZ_CHECK(screened.has_value() == admissible(arg, home), arg);
    if (screened) {
      NV_FUZZ_CHECK(nv::fuzz::argumentStaysInside(arg, home), arg);
    } else {
      NV_FUZZ_CHECK(isOwnRefusal(screened.error().message, arg), arg);
    }
  }
  return 0;
}
