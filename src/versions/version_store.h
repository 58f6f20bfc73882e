// The previous versions of the documents that tool runs change, kept outside
// the home root so that no run can change what guards it.
//
// Layout under the versions folder (VELLIX_VERSIONS_DIR): one folder per
// home root, named by the SHA-256 of the root's path; in it one folder per
// document, named by the SHA-256 of where the document's path leads; in that,
// each version as two files: ID, the copy, and ID.json, what came after it
// ({"command":..,"endpoint":..,"time":..}). An ID is the version's time in
// nanoseconds since 1970, 19 digits, so IDs sort as the versions were made.
// Nothing records a document's name or any other text of a run's arguments.
//
// A copy shares the document's blocks where the file system can (FICLONE),
// else is copied in the kernel (copy_file_range); it is written under a
// temporary name, synced and renamed into place, so a version that is listed
// is whole. The store bounds itself: at most `perDocument` versions of one
// document, those older than `minAge` dropped first for the count, and at
// most `maxBytes` in all, the oldest of any document dropped to make room.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "settings/settings.h"

namespace nv {

// What a version records of the run that came after it.
struct VersionFacts {
  std::string_view command;   // the command word
  std::string_view endpoint;  // "/api/cli", "/mcp", "/api/restore"
};

// One version as listed.
struct VersionInfo {
  std::string id;
  std::string time;  // RFC 3339, UTC, milliseconds
  std::uint64_t size = 0;
  std::string command;
  std::string endpoint;
};

// The bounds of a store.
struct VersionBounds {
  std::size_t perDocument = 20;
  std::uint64_t maxBytes = 0;  // never 0 once the store is open
  std::chrono::nanoseconds minAge = std::chrono::minutes(10);
};

class VersionStore {
 public:
  // Opens the store of `homeRoot` under `folder` (absolute), making the
  // folders it lacks (mode 0700), finds what is kept already, and removes
  // copies that a crash left half made. A `bounds.maxBytes` of 0 becomes the
  // smaller of 1 GiB and 5 % of the folder's drive. Fails with the reason.
  static Result<std::unique_ptr<VersionStore>> open(const std::string& folder,
                                                    const std::string& homeRoot,
                                                    VersionBounds bounds);

  VersionStore(const VersionStore&) = delete;
  VersionStore& operator=(const VersionStore&) = delete;

  // The folder of this home root's versions, which the service's
  // confinement must grant to the service alone.
  const std::string& folder() const { return folder_; }
  // The home root whose versions these are.
  const std::string& homeRoot() const { return homeRoot_; }
  const VersionBounds& bounds() const { return bounds_; }

  // Keeps the document at `document` (absolute, where its path leads) as a
  // version when it is a regular file, links not followed; anything else
  // (nothing there, a folder) is kept as nothing, successfully. Drops what
  // the bounds then ask. Fails, having kept nothing, with "cannot keep the
  // previous version: REASON" (ErrorKind::noStorage). Thread-safe; the
  // caller holds the document's lock, so two versions of one document are
  // never made at once.
  Result<> keep(const std::string& document, VersionFacts facts);

  // Whether `bytes` more would pass maxBytes even with every version
  // dropped: the same failure keep() would give, naming the bound.
  Result<> fits(std::uint64_t bytes) const;

  // The versions of `document` (as keep() takes it), newest first; none
  // when nothing is kept. Thread-safe.
  Result<std::vector<VersionInfo>> list(const std::string& document) const;

  // The copy of version `id` of `document`, opened for reading; fails with
  // "unknown version: ID" when there is none. Thread-safe.
  Result<UniqueFd> openVersion(const std::string& document, std::string_view id) const;

  // The bytes all versions take now.
  std::uint64_t bytesKept() const;

 private:
  VersionStore(std::string folder, std::string homeRoot, UniqueFd root, VersionBounds bounds);

  struct Kept {
    std::string id;
    std::string documentFolder;
    std::uint64_t size = 0;
    bool operator<(const Kept& other) const {
      return id != other.id ? id < other.id : documentFolder < other.documentFolder;
    }
  };

  Result<> scan();
  Result<UniqueFd> documentFolder(const std::string& name, bool make) const;
  // Takes `size` bytes of the bound for a new version of `documentFolder`,
  // choosing what must go first (left in `victims`, out of the index).
  Result<> reserve(std::uint64_t size, std::vector<Kept>& victims);
  void drop(const std::vector<Kept>& victims) const;
  std::vector<Kept> overCount(const std::string& documentFolder);

  std::string folder_;
  std::string homeRoot_;
  UniqueFd root_;
  VersionBounds bounds_;
  mutable std::mutex mutex_;
  std::set<Kept> kept_;  // oldest first
  std::uint64_t bytes_ = 0;
  std::string lastId_;
};

// The start-up decision on versions, for `settings` (homeRoot absolute):
// the store, or none with the one log line that says why and names the
// setting. Fails (a fatal start-up line) only when VELLIX_VERSIONS_DIR
// leads into the home root.
struct VersionsAtStart {
  std::unique_ptr<VersionStore> store;
  std::string offLine;  // empty when the store is open
};
Result<VersionsAtStart> openVersions(const Settings& settings);

}  // namespace nv
