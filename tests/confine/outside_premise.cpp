/*
 * Works out where a test can put a folder that the service's rules don't reach. The places are
 * gathered as the service would see them and turned into a plan, and candidate folders are then
 * compared with its rules by real path. Nothing is enforced here.
 */
#include "outside_premise.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "runner/launch.h"

namespace nv::test {

namespace {

// `path` with every link followed; empty when it does not exist.
std::string realPathOf(const std::string& path) {
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  return error ? "" : real.string();
}

// The added slash keeps /usrlocal from counting as inside /usr; "/" needs its own case, as "//"
// would match nothing.
bool isWithin(const std::string& path, const std::string& folder) {
  return folder == "/" || path == folder || path.starts_with(folder + "/");
}

}  // namespace

ConfinedPlaces servicePlaces(const std::string& home, const std::string& vellixBin,
                             std::vector<std::string> confinePaths,
                             std::vector<std::string> execPaths) {
  const char* searchPath = std::getenv("PATH");
  std::string realFile;
  if (auto file = resolveExecutable(vellixBin)) realFile = realPathOf(*file);
  return {.homeRoot = home,
          .confinePaths = std::move(confinePaths),
          .vellixBin = vellixBin,
          .vellixRealFile = realFile,
          .execPaths = std::move(execPaths),
          .libraryPath = vellixLibPath(vellixBin),
          .skillPath = Settings().skillPath,
          .searchPath = searchPath ? searchPath : "",
          .ownExecutable = NV_SERVER_BINARY,
          .versionsFolder = ""};
}

// Uses the newest ABI whatever the kernel offers, so the answer doesn't vary with the machine.
LandlockPlan fullPlan(const ConfinedPlaces& places) {
  return planLandlock({kNewestLandlockAbi, ""}, places);
}

// Returns the first matching rule as written in the plan. A path that doesn't exist also gives "",
// so callers need one that does.
std::string ruleReaching(const LandlockPlan& plan, const std::string& path, std::uint64_t rights) {
  const std::string real = realPathOf(path);
  if (real.empty()) return "";
  for (const LandlockRule& rule : plan.rules) {
    // Links are followed on both sides, since /lib may lead to /usr/lib; rules for absent paths
    // are passed over.
    const std::string ruleReal = realPathOf(rule.path);
    if ((rule.access & rights) != 0 && !ruleReal.empty() && isWithin(real, ruleReal)) {
      return rule.path;
    }
  }
  return "";
}

// The first fit wins; `why` gathers the reasons for those rejected before it, even on success.
std::string outsideParent(const LandlockPlan& plan, std::string& why) {
  std::vector<std::string> candidates = {"/var/tmp"};
  if (const char* home = std::getenv("HOME"); home && *home == '/') candidates.push_back(home);
  candidates.push_back(std::filesystem::current_path().string());
  why.clear();
  for (const std::string& candidate : candidates) {
    if (::access(candidate.c_str(), W_OK | X_OK) != 0) {
      why += candidate + " cannot be written; ";
      continue;
    }
    if (const std::string rule = ruleReaching(plan, candidate, everyFileRight()); !rule.empty()) {
      why += candidate + " lies under the rule for " + rule + "; ";
      continue;
    }
    return candidate;
  }
  return "";
}

// With every bit set, a rule granting anything at all counts as reaching.
std::uint64_t everyFileRight() { return ~std::uint64_t{0}; }

std::uint64_t writingRights() {
  return LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
         LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
         LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SYM | LANDLOCK_ACCESS_FS_REFER |
         LANDLOCK_ACCESS_FS_TRUNCATE;
}

}  // namespace nv::test
