// The Landlock interface as the kernel documents it, up to ABI 7. The C
// library's <linux/landlock.h> on the build machines stops at ABI 2, so the
// later values are defined here, each where the system header lacks it, and
// the rule-set attribute has a complete layout of its own.
#pragma once

#include <linux/landlock.h>

#include <cstdint>

// ABI 3: truncating a file (truncate, ftruncate, open with O_TRUNC).
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
// ABI 5: ioctl on a character or block device opened afterwards.
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
// ABI 4: binding and connecting TCP sockets.
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
// ABI 6: connecting to abstract UNIX sockets and signalling processes
// outside the domain.
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace nv {

// The newest ABI whose rights this service knows. A newer kernel is asked
// for these rights alone; ABI 7 added only audit logging.
constexpr int kNewestLandlockAbi = 7;

// struct landlock_ruleset_attr as of ABI 6. The kernel takes a larger
// attribute than it knows as long as the members it does not know are zero,
// so this one layout serves every ABI.
struct LandlockRulesetAttr {
  std::uint64_t handledAccessFs = 0;
  std::uint64_t handledAccessNet = 0;  // ABI 4
  std::uint64_t scoped = 0;            // ABI 6
};

}  // namespace nv
