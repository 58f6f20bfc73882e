/*
 * Puts a kept version's bytes back in place of a document, working from folder descriptors once
 * the home root is open. The relative path is split at its last slash; openBeneath opens the
 * folder part, and a descriptor of that folder serves the check of the old document, the temporary
 * copy, the rename and the final sync. The order matters: the copy is complete and has its mode
 * before the rename makes it visible.
 */
#include "versions/restore.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/random.h"
#include "base/unique_fd.h"
#include "versions/file_copy.h"

namespace nv {
namespace {

// The folder `relative` names under the home root open at `home`, opened
// beneath it.
Result<UniqueFd> openBeneath(int home, const std::string& folder, std::string_view relative) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long opened = ::syscall(SYS_openat2, home, folder.c_str(), &how, sizeof how);
  if (opened >= 0) return UniqueFd(static_cast<int>(opened));
  // RESOLVE_BENEATH answers EXDEV for a path that climbs or links out of the root; ELOOP comes
  // from a magic link or too long a chain of links.
  if (errno == EXDEV || errno == ELOOP)
    return fail(ErrorKind::clientInput, "path leaves the home root: " + std::string(relative));
  if (errno == ENOENT || errno == ENOTDIR)
    return fail(ErrorKind::clientInput, "folder does not exist: " + std::string(relative));
  return systemError(ErrorKind::clientInput, "open", folder, errno);
}

}  // namespace

Result<> putBack(const std::string& homeRoot, std::string_view relative, int version) {
  UniqueFd home(::open(homeRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!home) return systemError(ErrorKind::clientInput, "open", homeRoot, errno);
  // "Reports/a.docx" splits into "Reports" and "a.docx"; "a.docx" alone gets ".", the home root
  // itself.
  const std::size_t slash = relative.rfind('/');
  const std::string folderPath =
      slash == std::string_view::npos ? "." : std::string(relative.substr(0, slash));
  const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  auto folder = openBeneath(home.get(), folderPath, relative);
  if (!folder) return folder.error();
  // O_PATH descriptors serve the *at calls below, but a new file needs one
  // that may be written through.
  UniqueFd writable(::openat(folder->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!writable) return systemError(ErrorKind::clientInput, "open", folderPath, errno);

  // A new document gets 0644 less the umask; one that exists keeps its mode.
  bool exists = false;
  struct stat current {};
  if (::fstatat(writable.get(), name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(current.st_mode))
      return fail(ErrorKind::clientInput, "path is a link: " + std::string(relative));
    if (S_ISDIR(current.st_mode))
      return fail(ErrorKind::clientInput, "path is a directory: " + std::string(relative));
    exists = true;
  }

  std::array<std::uint8_t, 8> random{};
  fillRandom(random);
  std::string temporary = ".vellix-restore-";
  for (std::uint8_t byte : random) {
    temporary.push_back("0123456789abcdef"[byte >> 4]);
    temporary.push_back("0123456789abcdef"[byte & 15]);
  }
  // An existing document may be private, so its copy stays 0600 until the fchmodat below.
  if (auto copied = copyFileSynced(version, writable.get(), temporary, exists ? 0600 : 0644);
      !copied) {
    return copied;
  }
  // The mode goes on before the rename, so the document does not appear under its own name with
  // 0600.
  if ((exists && ::fchmodat(writable.get(), temporary.c_str(), current.st_mode & 07777, 0) != 0) ||
      ::renameat(writable.get(), temporary.c_str(), writable.get(), name.c_str()) != 0) {
    // Taken before unlinkat, which may overwrite errno.
    const Error failed = systemError(ErrorKind::clientInput, "restore", relative, errno);
    ::unlinkat(writable.get(), temporary.c_str(), 0);
    return failed;
  }
  // Makes the rename itself last through a crash; on failure here the new document is already in
  // place.
  if (::fsync(writable.get()) != 0)
    return systemError(ErrorKind::clientInput, "fsync", folderPath, errno);
  return {};
}

}  // namespace nv
