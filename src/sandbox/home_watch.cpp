#include "sandbox/home_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/unique_fd.h"

namespace nv {

void HomeWatch::watch(std::string homeRoot) {
  struct stat info {};
  if (::stat(homeRoot.c_str(), &info) != 0) return;
  root_ = std::move(homeRoot);
  device_ = info.st_dev;
  inode_ = info.st_ino;
}

std::string HomeWatch::whyReplaced() const {
  struct stat info {};
  // A home root that is gone, or cannot be looked at, is not replaced yet:
  // each request says what it finds, until another folder takes its place.
  if (::stat(root_.c_str(), &info) != 0) return "";
  if (info.st_dev != device_ || info.st_ino != inode_) return "it is another folder now";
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
