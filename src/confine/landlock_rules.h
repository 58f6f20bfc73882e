// The Landlock rule set of the service, as a pure function of what the
// kernel offers and of the places the service and its tools use: no system
// call here, so every ABI can be planned and checked on any machine.
//
// With every right in force (ABI 6 and later):
//   read, write, create, remove, rename: the home root, /tmp, /dev/shm,
//     the VELLIX_CONFINE_PATHS folders and the service's versions folder
//     (the last for the service alone: the tools' plan has no versions
//     folder, see confine/kernel_bound.h);
//   read and execute: vellixBin's folder as written and the folder of the
//     file it leads to (never "/"), each folder of the tool's library path,
//     the VELLIX_CONFINE_EXEC_PATHS folders, the skill file, the absolute
//     PATH folders when vellixBin is a bare name, the system folders, and in
//     sanitizer builds the service's own executable;
//   of /dev: /dev/null read and write, /dev/zero, /dev/random and
//     /dev/urandom read;
//   no TCP bind or connect; no signal and no abstract UNIX socket connection
//   leaves the domain.
// Nothing grants making device nodes or device ioctls: the service may run
// as root, and a device node made in the home would open a raw disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "confine/landlock_abi.h"

namespace nv {

// What the kernel offers: its Landlock ABI, or 0 and the reason it has none
// ("this kernel has no Landlock").
struct LandlockOffer {
  int abi = 0;
  std::string whyNone;
};

// The places the service and its tools use, as read at start.
struct ConfinedPlaces {
  std::string homeRoot;                   // absolute and clean
  std::vector<std::string> confinePaths;  // existing absolute folders
  std::string vellixBin;                  // as configured
  // The file a launch of vellixBin executes, links followed
  // (confine/tool_files.h); empty when there was none at start.
  std::string vellixRealFile;
  std::vector<std::string> execPaths;  // existing absolute folders
  std::string libraryPath;                // the tool's, colon-separated
  std::string skillPath;
  std::string searchPath;  // the service's PATH
  // The service's own executable, to read and execute; empty for none.
  // Sanitizer builds need it to name the functions in their reports.
  std::string ownExecutable;
  // The folder of the versions the service keeps; empty for none.
  std::string versionsFolder;
};

// One path and the rights under it. A path that names a file rather than a
// folder gets only the file rights among them (see landlockFileRights).
struct LandlockRule {
  std::string path;
  std::uint64_t access = 0;
};

struct LandlockPlan {
  // The ABI the rule set is written for: the kernel's, or the newest known
  // when the kernel's is newer; 0 when Landlock is not used.
  int abi = 0;
  LandlockRulesetAttr ruleset;
  // Absolute paths; some may not exist (such as /lib64 or /opt), and those
  // are left out when the plan is enforced.
  std::vector<LandlockRule> rules;
  // What of the full set is not in force, each with the reason, for the
  // start-up log; empty when everything is.
  std::vector<std::string> missing;

  // Whether there is a rule set to enforce (false without Landlock and on
  // ABI 1, where no file rules are set).
  bool enforces() const;
};

// The rights that a rule on a file (not a folder) may hold.
std::uint64_t landlockFileRights();

// The rule set for `offer` and `places`. Rights the ABI does not know are
// left out; on ABI 1, which refuses every rename or link across folders,
// no file rights are handled at all.
LandlockPlan planLandlock(const LandlockOffer& offer, const ConfinedPlaces& places);

}  // namespace nv
