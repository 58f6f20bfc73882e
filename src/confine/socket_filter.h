// The seccomp filter of every tool process, passed on from the service's
// threads, which carry it too. Landlock limits TCP only; this
// closes the rest of the network: socket() and socketpair() of any family
// but AF_UNIX fail with EACCES, and so does io_uring_setup, whose rings can
// make sockets without a socket() call. A system call made through another
// architecture's entry (32-bit calls on a 64-bit machine, x32) ends the
// process, since its numbers mean other calls. Everything else passes.
#pragma once

#include <linux/filter.h>

#include "base/error.h"

namespace nv {

// The filter program, fixed at build time and valid for the life of the
// process; install it with seccomp(SECCOMP_SET_MODE_FILTER, 0, &filter)
// after PR_SET_NO_NEW_PRIVS.
const sock_fprog& toolSocketFilter();

// Whether this kernel installs seccomp filters whose actions the filter
// uses. Asked once, then remembered; safe from any thread.
bool toolSocketFilterAvailable();

// Puts the calling thread under the filter (no_new_privs must be set), so
// that every thread it starts afterwards, and every process those start,
// carry it too. Once for all, not at each launch: the kernel compiles a
// filter at each install, which would cost more than the rest of a launch's
// preparation. The service's own threads make no socket after the listening
// one. Call from the first thread, before any other starts. Fails with
// "seccomp: reason".
Result<> installToolSocketFilterForAllThreads();

}  // namespace nv
