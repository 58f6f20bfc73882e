#include "tool/write_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "tool/failure.h"

namespace vlite {

nv::Result<DocumentWriteLock> DocumentWriteLock::acquire(const std::string& path) {
  for (;;) {
    nv::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) return DocumentWriteLock(nv::UniqueFd());
      return systemError("open", path, errno);
    }
    int locked;
    do {
      locked = ::flock(fd.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return systemError("lock", path, errno);

    // The holder before us may have renamed a new file over the one we
    // locked: then that lock guards nothing any more.
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0) return systemError("lock", path, errno);
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return DocumentWriteLock(std::move(fd));
    }
  }
}

}  // namespace vlite
