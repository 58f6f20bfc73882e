// Confining the service at start: the kernel's bound on what the service
// and every tool process it starts may touch, best effort on every kernel.
// Every tool process inherits it all, the tools' socket filter
// (confine/socket_filter.h) included, which the service's threads carry too.
#pragma once

#include "settings/settings.h"

namespace nv {

// Keeps only the VELLIX_CONFINE_PATHS entries that are absolute paths of
// existing folders (links followed), naming the others in one log line
// ("VELLIX_CONFINE_PATHS: skipping what is not an existing absolute folder:
// /gone, relative"). Does nothing when confinement is off. Call before the
// settings are shared.
void skipMissingConfinePaths(Settings& settings);

// Confines this process as far as the kernel allows: no_new_privs, then the
// Landlock rule set of confine/landlock_rules.h for the places `settings`
// names, and the tools' socket filter. Writes one log line when confinement is off, and one naming what is
// missing and why when less than everything is in force (including the
// tools' socket filter); nothing when everything is. Never fails: without
// Landlock the service runs unconfined. Call after the listening socket is
// bound and before any other thread starts, since threads that exist then
// stay outside.
void confineService(const Settings& settings);

}  // namespace nv
