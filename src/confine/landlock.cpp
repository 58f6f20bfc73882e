/*
 * Turns a LandlockPlan into kernel state through raw system calls. makeLandlockRuleset opens each
 * planned path, adds its rights to a new rule set and hands over the descriptor. enforceLandlock
 * builds the same set and restricts the calling thread as its last step, so an earlier failure
 * leaves the thread as it was.
 */
#include "confine/landlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace nv {

LandlockOffer probeLandlock() {
  // With the version flag the call returns the ABI number, not a descriptor, so there is nothing
  // to close.
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi > 0) return {static_cast<int>(abi), ""};
  if (errno == ENOSYS) return {0, "this kernel has no Landlock"};
  if (errno == EOPNOTSUPP) return {0, "Landlock is disabled at boot"};
  return {0, "landlock_create_ruleset: " + osReason(errno)};
}

Result<UniqueFd> makeLandlockRuleset(const LandlockPlan& plan) {
  UniqueFd ruleset(static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, &plan.ruleset, sizeof plan.ruleset, 0)));
  if (!ruleset) return fail(ErrorKind::internal, "landlock_create_ruleset: " + osReason(errno));

  for (const LandlockRule& rule : plan.rules) {
    UniqueFd place(::open(rule.path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (!place || ::fstat(place.get(), &st) != 0) continue;
    landlock_path_beneath_attr beneath{};
    // The kernel answers EINVAL when a rule on a non-folder holds folder rights, so a
    // read-and-execute rule on a file loses READ_DIR here.
    beneath.allowed_access =
        S_ISDIR(st.st_mode) ? rule.access : rule.access & landlockFileRights();
    beneath.parent_fd = place.get();
    if (beneath.allowed_access == 0) continue;
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) !=
        0) {
      return systemError(ErrorKind::internal, "landlock_add_rule", rule.path, errno);
    }
  }
  return ruleset;
}

Result<> enforceLandlock(const LandlockPlan& plan) {
  auto ruleset = makeLandlockRuleset(plan);
  if (!ruleset) return ruleset.error();
  if (::syscall(SYS_landlock_restrict_self, ruleset->get(), 0) != 0) {
    return fail(ErrorKind::internal, "landlock_restrict_self: " + osReason(errno));
  }
  return {};
}

}  // namespace nv
