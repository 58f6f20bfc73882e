#include "sandbox/home_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/unique_fd.h"

namespace nv {

bool HomeWatch::identify(const std::string& path, Identity& identity) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &info) != 0) return false;
  identity.device = (std::uint64_t{info.stx_dev_major} << 32) | info.stx_dev_minor;
  identity.inode = info.stx_ino;
  identity.hasBirth = (info.stx_mask & STATX_BTIME) != 0;
  identity.birthSeconds = identity.hasBirth ? info.stx_btime.tv_sec : 0;
  identity.birthNanoseconds = identity.hasBirth ? info.stx_btime.tv_nsec : 0;
  return true;
}

void HomeWatch::watch(std::string homeRoot) {
  if (!identify(homeRoot, identity_)) return;
  root_ = std::move(homeRoot);
}

std::string HomeWatch::whyReplaced() const {
  Identity now;
  // A home root that is gone, or cannot be looked at, is not replaced yet:
  // each request says what it finds, until another folder takes its place.
  if (!identify(root_, now)) return "";
  if (now != identity_) return "it is another folder now";
  UniqueFd opened(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The folder's own permissions are the user's to change; only a denial
  // that they do not explain is the kernel's rules no longer holding it.
  if (!opened && errno == EACCES && ::access(root_.c_str(), R_OK | X_OK) == 0) {
    return "the kernel denies opening it";
  }
  return "";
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
