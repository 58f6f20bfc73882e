// The tool's seccomp filter in a child process of its own: sockets of every
// family but AF_UNIX refused with EACCES, UNIX sockets and pairs working,
// and a system call through a foreign architecture's entry ending the
// process.
#include "confine/socket_filter.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace nv {
namespace {

// Runs `body` in a child under the filter; the child's wait status.
template <class Body>
int statusUnderFilter(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &toolSocketFilter()) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// 0 when the socket is made, else its errno.
int socketError(int family, int type, int protocol) {
  const int fd = ::socket(family, type, protocol);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

TEST(SocketFilter, OnlyUnixSocketsAreMade) {
  if (!toolSocketFilterAvailable()) GTEST_SKIP() << "this kernel lacks seccomp filters";
  struct Case {
    int family;
    int type;
    int protocol;
    int error;
  };
  const Case cases[] = {
      {AF_UNIX, SOCK_STREAM, 0, 0},          {AF_UNIX, SOCK_DGRAM, 0, 0},
      {AF_INET, SOCK_STREAM, 0, EACCES},     {AF_INET, SOCK_DGRAM, 0, EACCES},
      {AF_INET6, SOCK_DGRAM, 0, EACCES},     {AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, EACCES},
      {AF_PACKET, SOCK_RAW, 0, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("family " + std::to_string(c.family) + " type " + std::to_string(c.type));
    const int status =
        statusUnderFilter([&] { return socketError(c.family, c.type, c.protocol); });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.error);
  }
  const int status = statusUnderFilter([] {
    int unixPair[2];
    int inetPair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, unixPair) != 0) return 1;
    if (::socketpair(AF_INET, SOCK_STREAM, 0, inetPair) == 0 || errno != EACCES) return 2;
    // The kernel reads only the low half of the family; so does the filter.
    const unsigned long inetWithHighBits = (1UL << 32) | AF_INET;
    if (::syscall(SYS_socket, inetWithHighBits, SOCK_DGRAM, 0) >= 0 || errno != EACCES) return 3;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

#if defined(__x86_64__)
// getpid through the 32-bit entry, whose socketcall the filter cannot read:
// exits 0 when the call returns.
int getpidThroughThe32BitEntry() {
  long result = 20;  // __NR_getpid of i386
  asm volatile("int $0x80" : "+a"(result) : : "memory");
  return 0;
}

TEST(SocketFilter, AForeignArchitecturesCallEndsTheProcess) {
  if (!toolSocketFilterAvailable()) GTEST_SKIP() << "this kernel lacks seccomp filters";
  // Kernels built without 32-bit emulation, or booted with it off, end any
  // process that tries (with SIGSEGV), filter or not: nothing to show there.
  const pid_t probe = ::fork();
  if (probe == 0) ::_exit(getpidThroughThe32BitEntry());
  int probed = 0;
  ::waitpid(probe, &probed, 0);
  if (!WIFEXITED(probed) || WEXITSTATUS(probed) != 0) {
    GTEST_SKIP() << "this kernel runs no 32-bit system calls: a process that makes one ends "
                 << "even without the filter (wait status " << probed << ")";
  }
  const int status = statusUnderFilter(getpidThroughThe32BitEntry);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSYS);
}
#endif

}  // namespace
}  // namespace nv
