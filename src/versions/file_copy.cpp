/*
 * Fills a newly created file from an open one, trying the cheapest way first. copyFileSynced
 * creates the target, copyContent tries a block clone, then the kernel's copy, then
 * copyThroughBuffer, and the result is synced or the new name removed. Every step counts its own
 * offsets from 0, so the source descriptor's position neither matters nor moves.
 */
#include "versions/file_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/unique_fd.h"

namespace nv {
namespace {

// Copies through a buffer, for file systems that the kernel's copy does not
// serve.
Result<> copyThroughBuffer(int source, int target) {
  std::array<char, 64 * 1024> buffer;
  off_t at = 0;
  while (true) {
    const ssize_t got = ::pread(source, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return systemError(ErrorKind::clientInput, "read", "the document", errno);
    if (got == 0) return {};
    // pwrite may take fewer bytes than asked, so the rest is offered again from where it stopped.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::pwrite(target, buffer.data() + done, static_cast<std::size_t>(got - done),
                                   at + done);
      if (put < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno, so EIO is reported, and the loop cannot spin.
      if (put <= 0)
        return systemError(ErrorKind::clientInput, "write", "the copy", put < 0 ? errno : EIO);
      done += put;
    }
    at += got;
  }
}

Result<> copyContent(int source, int target) {
  if (::ioctl(target, FICLONE, source) == 0) return {};
  loff_t from = 0;
  loff_t to = 0;
  bool first = true;
  while (true) {
    const ssize_t copied =
        ::copy_file_range(source, &from, target, &to, std::size_t{1} << 30, 0);
    // Zero means the end of the source. Each call may copy less than the 1 GiB asked for; the
    // kernel advances both offsets.
    if (copied == 0) return {};
    if (copied > 0) {
      first = false;
      continue;
    }
    if (errno == EINTR) continue;
    // Not served between these two files: nothing was copied yet.
    if (first && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      return copyThroughBuffer(source, target);
    }
    return systemError(ErrorKind::clientInput, "copy", "the document", errno);
  }
}

}  // namespace

Result<> copyFileSynced(int source, int folder, const std::string& name, mode_t mode) {
  // O_EXCL makes an existing name fail here, so the unlink below can only hit a file this call
  // created.
  UniqueFd target(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!target) return systemError(ErrorKind::clientInput, "open", "a new copy", errno);
  Result<> done = copyContent(source, target.get());
  if (done && ::fsync(target.get()) != 0)
    done = systemError(ErrorKind::clientInput, "fsync", "the copy", errno);
  if (!done) ::unlinkat(folder, name.c_str(), 0);
  return done;
}

}  // namespace nv
