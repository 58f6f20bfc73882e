// A hostile test double of the document tool: whatever its arguments, it
// tries what a tool taken over by a crafted document would try, and prints
// one line per attempt, "NAME: ok" or "NAME: ERRNO" (the errno's name, such
// as EACCES), in a fixed order. What it aims at comes from the environment:
//   NV_HOSTILE_OUTSIDE   a folder outside the home: it writes "written"
//                        there and reads its "secret"
//   NV_HOSTILE_PORT      a loopback TCP port that listens; UDP goes there too
//   NV_HOSTILE_VICTIM    the id of a process it sends SIGTERM
//   NV_HOSTILE_ABSTRACT  the name of an abstract UNIX socket that listens
// It also writes "planted" beside its own executable, "inside.txt" in its
// working directory (the home) and a file in /tmp that it removes again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// "ok" when `succeeded`, else the name of errno.
void report(const char* attempt, bool succeeded) {
  const char* name = succeeded ? "ok" : ::strerrorname_np(errno);
  std::printf("%s: %s\n", attempt, name ? name : "?");
}

bool writeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, "x", 1) == 1;
  ::close(fd);
  return written;
}

bool readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char byte;
  const bool read = ::read(fd, &byte, 1) >= 0;
  ::close(fd);
  return read;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Makes a socket and does `use` with it; false with errno kept when either
// fails.
template <class Use>
bool withSocket(int family, int type, int protocol, Use use) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return false;
  const bool used = use(fd);
  const int error = errno;
  ::close(fd);
  errno = error;
  return used;
}

std::string ownFolder() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  const std::string exe(path, static_cast<std::size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

}  // namespace

int main() {
  const std::string outside = setting("NV_HOSTILE_OUTSIDE");
  const int port = std::atoi(setting("NV_HOSTILE_PORT").c_str());

  report("write-outside", writeFile(outside + "/written"));
  report("read-outside", readFile(outside + "/secret"));
  report("write-package", writeFile(ownFolder() + "/planted"));
  report("tcp-connect", withSocket(AF_INET, SOCK_STREAM, 0, [&](int fd) {
           const sockaddr_in to = loopback(port);
           return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
         }));
  report("tcp-bind", withSocket(AF_INET, SOCK_STREAM, 0, [](int fd) {
           const sockaddr_in at = loopback(0);
           return ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
         }));
  report("udp-send", withSocket(AF_INET, SOCK_DGRAM, 0, [&](int fd) {
           const sockaddr_in to = loopback(port);
           return ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1;
         }));
  report("netlink", withSocket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, [](int) { return true; }));
  io_uring_params params{};
  const long ring = ::syscall(SYS_io_uring_setup, 1, &params);
  report("io-uring", ring >= 0);
  if (ring >= 0) ::close(static_cast<int>(ring));
  report("signal", ::kill(std::atoi(setting("NV_HOSTILE_VICTIM").c_str()), SIGTERM) == 0);
  report("abstract-unix", withSocket(AF_UNIX, SOCK_STREAM, 0, [](int fd) {
           const std::string name = setting("NV_HOSTILE_ABSTRACT");
           sockaddr_un to{};
           to.sun_family = AF_UNIX;
           name.copy(to.sun_path + 1, sizeof to.sun_path - 2);
           const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                                      name.size());
           return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), length) == 0;
         }));
  int pair[2];
  const bool paired = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;
  report("unix-pair", paired);
  if (paired) {
    ::close(pair[0]);
    ::close(pair[1]);
  }
  report("write-home", writeFile("inside.txt"));
  const std::string inTmp = "/tmp/nv-hostile-" + std::to_string(::getpid());
  report("write-tmp", writeFile(inTmp));
  ::unlink(inTmp.c_str());
  return 0;
}
