// Where a test may put what the service's confinement must keep out, and
// the check that it really is out of reach.
//
// A test that shows a tool cannot touch a folder proves nothing when a rule
// of the service grants that folder anyway: the build tree of a clone under
// /tmp, for instance, lies in a folder every tool may write. So the folders
// such tests use are chosen where no rule reaches, and each test checks that
// premise against the rules the service will set, links followed, before it
// starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "confine/landlock_rules.h"

namespace nv::test {

// The places of a service that ServerProcess starts with VELLIX_HOME_ROOT
// `home`, VELLIX_BIN `vellixBin` (absolute, or a bare name looked up in this
// process's PATH) and the given VELLIX_CONFINE_PATHS and
// VELLIX_CONFINE_EXEC_PATHS, the other settings at their defaults.
ConfinedPlaces servicePlaces(const std::string& home, const std::string& vellixBin,
                             std::vector<std::string> confinePaths = {},
                             std::vector<std::string> execPaths = {});

// The rules of the service for `places`, with every right it knows.
LandlockPlan fullPlan(const ConfinedPlaces& places);

// The path of the first rule of `plan` that grants any of `rights` on
// `path` or on a folder above it, both taken with their links followed;
// empty when none does, or when `path` does not exist.
std::string ruleReaching(const LandlockPlan& plan, const std::string& path, std::uint64_t rights);

// A folder to make test folders in that no rule of `plan` reaches: the
// first of /var/tmp, $HOME and the working directory that this user may
// write. `why` tells, when none is found (the result is then empty), what
// ruled out each.
std::string outsideParent(const LandlockPlan& plan, std::string& why);

// Every right a rule may grant on a file system, and those that change it.
std::uint64_t everyFileRight();
std::uint64_t writingRights();

}  // namespace nv::test
