// The lock that keeps concurrent vellix-lite processes from losing each
// other's changes to one document.
//
// Every change is a read of the whole package, a new file and a rename over
// the old name, so two processes that read the same version would each write
// a document without the other's change. A writer therefore holds an
// exclusive advisory lock (flock) on the document file from before its read
// until after its rename. The rename gives the name a new file, so a waiter
// that wakes holding the lock of the replaced one looks again: it keeps the
// lock only when the name still refers to the file it locked, and otherwise
// locks the new one. Readers take no lock: a rename shows them the old
// document or the new one, whole.
#pragma once

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace vlite {

class DocumentWriteLock {
 public:
  // Locks the file that `path` names (links followed), waiting while another
  // process holds it. When nothing exists at `path` the lock holds nothing
  // and succeeds, so that the caller's own read reports the absence. Fails
  // with "open PATH: reason" or "lock PATH: reason".
  static nv::Result<DocumentWriteLock> acquire(const std::string& path);

  // Released when destroyed, after the caller's rename.
  DocumentWriteLock(DocumentWriteLock&&) = default;
  DocumentWriteLock& operator=(DocumentWriteLock&&) = default;

 private:
  explicit DocumentWriteLock(nv::UniqueFd locked) : locked_(std::move(locked)) {}

  nv::UniqueFd locked_;  // the locked file; closing it releases the lock
};

}  // namespace vlite
