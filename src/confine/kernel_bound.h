// Confining the service at start, in two layers, decided here once:
//
//  - the service's own check of where a client's path leads
//    (sandbox/path_check.h): every endpoint judges each path it is given by
//    where its links take it, and refuses what leaves the home root and the
//    VELLIX_CONFINE_PATHS folders with a clear message;
//  - the kernel's bound (this module, with confine/landlock_rules.h and
//    confine/socket_filter.h): no_new_privs, Landlock and a seccomp filter on
//    the service and on every tool process it starts, which holds between a
//    check and the use, and against a tool that a crafted document has taken
//    over. Best effort on every kernel.
//
// VELLIX_CONFINE=off turns both off; nothing else does.
#pragma once

#include "sandbox/path_check.h"
#include "settings/settings.h"

namespace nv {

// Confines this process as far as the kernel allows and gives the PathCheck
// that every endpoint uses. When settings.confine is off: one log line
// saying so, and an unbounded PathCheck. Otherwise, in order:
//  1. keeps only the VELLIX_CONFINE_PATHS and VELLIX_CONFINE_EXEC_PATHS
//     entries that are absolute paths of existing folders (links followed),
//     naming the others in one log line per setting
//     ("VELLIX_CONFINE_PATHS: skipping what is not an existing absolute
//     folder: /gone, relative");
//  2. resolves the PathCheck's folders (the home root and
//     VELLIX_CONFINE_PATHS), and the tool's files (confine/tool_files.h);
//  3. sets no_new_privs, then the Landlock rule set of
//     confine/landlock_rules.h for those places and `versionsFolder` (empty:
//     none), and the tools' socket filter for every thread started
//     afterwards; with a versions folder, every tool process then narrows
//     itself to the same rules without it (runner/launch.h narrowToolsTo),
//     so that no tool can read or change a version;
//  4. when the tool is a script whose interpreter the rules leave
//     unreadable, writes one line naming the interpreter, the folder to add
//     and VELLIX_CONFINE_EXEC_PATHS;
//  5. writes one line naming what is missing and why when less than
//     everything is in force (nothing when everything is).
// Never fails: without Landlock the service runs unconfined. Call once,
// after the listening socket is bound and before any other thread starts,
// since threads that exist then stay outside; and before `settings` is
// shared, since step 1 changes it.
PathCheck confineService(Settings& settings, const std::string& versionsFolder);

// The path of the tools' rule (as confineService would set it for
// `settings`, every right known) that reaches `folder`, links followed, or
// empty when none does, when `folder` does not exist, or when confinement is
// off: for the versions folder, which no tool may reach.
std::string toolRuleReaching(const Settings& settings, const std::string& folder);

}  // namespace nv
