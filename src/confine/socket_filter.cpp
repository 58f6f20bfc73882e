#include "confine/socket_filter.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace nv {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
// x32 calls share the architecture but carry this bit in their number.
constexpr std::uint32_t kForeignCallBit = 0x40000000;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t kForeignCallBit = 0;
#else
#error "name this machine's audit architecture for the tool's socket filter"
#endif

// The low 32 bits of the first argument, which is all that socket() reads
// of its int family.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t kFamilyOffset = offsetof(seccomp_data, args[0]);
#else
constexpr std::uint32_t kFamilyOffset = offsetof(seccomp_data, args[0]) + 4;
#endif

constexpr sock_filter load(std::uint32_t offset) {
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}
// To the next instruction when the accumulator is `value`, else `skip` on.
constexpr sock_filter unlessEqual(std::uint32_t value, std::uint8_t skip) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip);
}
// `skip` on when the accumulator is `value` (at least `value`), else to the
// next instruction.
constexpr sock_filter ifEqual(std::uint32_t value, std::uint8_t skip) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, skip, 0);
}
constexpr sock_filter ifAtLeast(std::uint32_t value, std::uint8_t skip) {
  return BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, skip, 0);
}
constexpr sock_filter kNothing = BPF_STMT(BPF_JMP | BPF_JA, 0);
constexpr sock_filter answer(std::uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | EACCES;
constexpr std::uint32_t kEnd = SECCOMP_RET_KILL_PROCESS;

// Jumps count the instructions skipped; the comments number them.
constexpr std::array<sock_filter, 13> kProgram = {
    /*  0 */ load(offsetof(seccomp_data, arch)),
    /*  1 */ unlessEqual(kArchitecture, 10),  // -> 12
    /*  2 */ load(offsetof(seccomp_data, nr)),
    /*  3 */ kForeignCallBit != 0 ? ifAtLeast(kForeignCallBit, 8) : kNothing,  // -> 12
    /*  4 */ ifEqual(__NR_socket, 3),                                                // -> 8
    /*  5 */ ifEqual(__NR_socketpair, 2),                                            // -> 8
    /*  6 */ ifEqual(__NR_io_uring_setup, 3),                                        // -> 10
    /*  7 */ answer(kAllow),
    /*  8 */ load(kFamilyOffset),
    /*  9 */ ifEqual(AF_UNIX, 1),  // -> 11
    /* 10 */ answer(kRefuse),
    /* 11 */ answer(kAllow),
    /* 12 */ answer(kEnd),
};

bool actionAvailable(std::uint32_t action) {
  return ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

}  // namespace

const sock_fprog& toolSocketFilter() {
  static const sock_fprog filter{static_cast<unsigned short>(kProgram.size()),
                                 const_cast<sock_filter*>(kProgram.data())};
  return filter;
}

bool toolSocketFilterAvailable() {
  static const bool available = actionAvailable(kRefuse & SECCOMP_RET_ACTION_FULL) &&
                                actionAvailable(kEnd) && actionAvailable(kAllow);
  return available;
}

Result<> installToolSocketFilterForAllThreads() {
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &toolSocketFilter()) != 0) {
    return fail(ErrorKind::internal, "seccomp: " + osReason(errno));
  }
  return {};
}

}  // namespace nv
