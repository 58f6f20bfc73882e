// The kernel side of Landlock: asking which ABI the kernel offers, and
// confining the calling thread to a planned rule set (confine/landlock_rules.h).
#pragma once

#include "base/error.h"
#include "base/unique_fd.h"
#include "confine/landlock_rules.h"

namespace nv {

// Asks the kernel for its Landlock ABI. Without Landlock the ABI is 0 and
// whyNone says why: "this kernel has no Landlock" or "Landlock is disabled
// at boot", or the system's reason for another failure.
LandlockOffer probeLandlock();

// Confines the calling thread, and every thread and process it starts from
// now on, to `plan` (which must enforce something). Paths of the plan that
// cannot be opened are left out, so nothing is allowed under them; a rule on
// a file keeps only the file rights. The caller must have set
// PR_SET_NO_NEW_PRIVS. Threads that exist already are not confined, so call
// this before starting any. Errors name the step and the reason
// ("landlock_add_rule /usr: invalid argument"); nothing is in force then.
Result<> enforceLandlock(const LandlockPlan& plan);

// The rule set of `plan` (which must enforce something), made but not in
// force, built as enforceLandlock builds it: for a process to restrict
// itself to later, on top of the domain it inherits (Landlock domains
// nest, each only narrowing). Close-on-exec; errors as enforceLandlock's.
Result<UniqueFd> makeLandlockRuleset(const LandlockPlan& plan);

}  // namespace nv
