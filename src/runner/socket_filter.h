// The seccomp filter of every tool process. Landlock limits TCP only; this
// closes the rest of the network: socket() and socketpair() of any family
// but AF_UNIX fail with EACCES, and so does io_uring_setup, whose rings can
// make sockets without a socket() call. A system call made through another
// architecture's entry (32-bit calls on a 64-bit machine, x32) ends the
// process, since its numbers mean other calls. Everything else passes.
#pragma once

#include <linux/filter.h>

namespace nv {

// The filter program, fixed at build time and valid for the life of the
// process; install it with seccomp(SECCOMP_SET_MODE_FILTER, 0, &filter)
// after PR_SET_NO_NEW_PRIVS.
const sock_fprog& toolSocketFilter();

// Whether this kernel installs seccomp filters whose actions the filter
// uses. Asked once, then remembered; safe from any thread.
bool toolSocketFilterAvailable();

}  // namespace nv
