#include "sandbox/home_watch.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/unique_fd.h"

namespace nv {

bool HomeWatch::identify(int fd, Identity& identity) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &info) != 0) return false;
  identity.device = (std::uint64_t{info.stx_dev_major} << 32) | info.stx_dev_minor;
  identity.inode = info.stx_ino;
  if ((info.stx_mask & STATX_BTIME) != 0) {
    identity.birthSeconds = info.stx_btime.tv_sec;
    identity.birthNanoseconds = info.stx_btime.tv_nsec;
  }
  identity.hasGeneration = ::ioctl(fd, FS_IOC_GETVERSION, &identity.generation) == 0;
  return true;
}

void HomeWatch::watch(std::string homeRoot) {
  UniqueFd opened(::open(homeRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened || !identify(opened.get(), identity_)) return;
  root_ = std::move(homeRoot);
}

std::string HomeWatch::whyReplaced() const {
  UniqueFd opened(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) {
    // The folder's own permissions are the user's to change; only a denial
    // that they do not explain is the kernel's rules no longer holding it.
    if (errno == EACCES && ::access(root_.c_str(), R_OK | X_OK) == 0) {
      return "the kernel denies opening it";
    }
    // A home root that is gone, or cannot be looked at, is not replaced
    // yet: each request says what it finds, until another folder takes its
    // place.
    return "";
  }
  Identity now;
  if (!identify(opened.get(), now)) return "";
  return now == identity_ ? "" : "it is another folder now";
}

Result<> HomeWatch::check() const {
  if (root_.empty()) return {};
  if (!replaced_.load(std::memory_order_relaxed)) {
    const std::string why = whyReplaced();
    if (why.empty()) return {};
    if (!replaced_.exchange(true)) {
      logLine(std::string(kHomeReplaced) + " (" + root_ + ": " + why + ")");
    }
  }
  return fail(ErrorKind::unavailable, std::string(kHomeReplaced));
}

HomeWatch& homeWatch() {
  static HomeWatch watch;
  return watch;
}

}  // namespace nv
