// normalizeRelPath: whatever it accepts is a clean relative path whose
// absolute form lies inside the home root; whatever it refuses, it refuses
// with one of its own messages.
#include <cstdint>
#include <string>

#include "check.h"
#include "home_roots.h"
#include "oracle.h"
#include "sandbox/rel_path.h"

namespace {

void checkAccepted(const nv::RelPath& path, bool allowRoot, const std::string& home,
                   std::string_view input) {
  // The home root itself is spelled "." and may come back only with allowRoot. Returning here
  // keeps it from the piece test below, which rejects ".".
  if (path.relative == ".") {
    NV_FUZZ_CHECK(allowRoot, input);
    NV_FUZZ_CHECK(path.absolute == home, input);
    return;
  }
  for (std::string_view piece : nv::fuzz::splitAtSlashes(path.relative)) {
    NV_FUZZ_CHECK(!piece.empty() && piece != "." && piece != "..", input);
  }
  // A home of "/" already ends in a slash, so it counts as empty here: "a" gives "/a", not "//a".
  NV_FUZZ_CHECK(path.absolute == (home == "/" ? "" : home) + "/" + path.relative, input);
  // Tested apart from resolvesWithin, which would accept a ".." that leads back inside home.
  NV_FUZZ_CHECK(!nv::fuzz::hasComponent(path.absolute, ".."), input);
  NV_FUZZ_CHECK(nv::fuzz::resolvesWithin(path.absolute, home), input);
}

bool isOwnMessage(const std::string& message) {
  // The escape message is matched by its beginning only, so the text after the percent sign may
  // vary.
  return message == "empty path" || message == "path must stay inside the Nubora home mount" ||
         message == "path escapes the Nubora home mount" ||
         message.starts_with("invalid URL escape \"%");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const std::string& home : nv::fuzz::kHomeRoots) {
    for (bool allowRoot : {false, true}) {
      const auto path = nv::normalizeRelPath(input, allowRoot, home);
      if (path) {
        checkAccepted(*path, allowRoot, home, input);
      } else {
        NV_FUZZ_CHECK(isOwnMessage(path.error().message), input);
        // With allowRoot set, a refusal must give some reason other than an empty path.
        if (allowRoot) NV_FUZZ_CHECK(path.error().message != "empty path", input);
      }
    }
  }
  return 0;
}
