/*
 * Saves the documents a run may overwrite, before it starts. For a run that holds the whole home,
 * a walk of the folders lists them, their sizes are summed and checked, and each is then kept.
 * Other runs go through their claims instead. Either way the first failure ends the work and is
 * returned.
 */
#include "admission/keep_versions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "admission/document_claims.h"
#include "base/unique_fd.h"

namespace nv {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

struct HomeDocument {
  std::string path;
  std::uint64_t size = 0;
};

// Every regular file under `root` with a document ending, with its size;
// links are not followed and folders that cannot be opened are passed over.
std::vector<HomeDocument> documentsUnder(const std::string& root) {
  std::vector<HomeDocument> found;
  std::vector<std::pair<UniqueFd, std::string>> folders;
  folders.emplace_back(UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), root);
  while (!folders.empty()) {
    // Moved out before the pop, as the loop below pushes subfolders onto the same stack.
    auto [fd, path] = std::move(folders.back());
    folders.pop_back();
    if (!fd) continue;
    // fdopendir takes the descriptor over only when it succeeds; after a failure `fd` still closes
    // it.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
    if (!dir) continue;
    fd.release();  // the handle closes it now
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat info {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string child = path + "/" + std::string(name);
      if (S_ISDIR(info.st_mode)) {
        // O_NOFOLLOW makes the open fail if the folder was swapped for a link after fstatat looked
        // at it.
        folders.emplace_back(UniqueFd(::openat(::dirfd(dir.get()), entry->d_name,
                                               O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)),
                             std::move(child));
      } else if (S_ISREG(info.st_mode) && hasDocumentEnding(name)) {
        found.push_back({std::move(child), static_cast<std::uint64_t>(info.st_size)});
      }
    }
  }
  return found;
}

}  // namespace

Result<> keepVersionsFor(VersionStore* store, const RunNeeds& needs, VersionFacts facts) {
  if (store == nullptr) return {};
  if (needs.wholeHome) {
    const std::vector<HomeDocument> documents = documentsUnder(store->homeRoot());
    std::uint64_t total = 0;
    for (const HomeDocument& document : documents) total += document.size;
    // Asked once before the first copy: documents of 4, 5 and 6 bytes ask for 15, and a refusal
    // leaves nothing copied.
    if (auto fit = store->fits(total); !fit) return fit;
    for (const HomeDocument& document : documents) {
      if (auto kept = store->keep(document.path, facts); !kept) return kept;
    }
    return {};
  }
  for (std::size_t at = 0; at < needs.documents.size(); ++at) {
    const DocumentClaim& claim = needs.documents[at];
    // Shared claims belong to commands that only read, and a claim with no path has no known file
    // to copy.
    if (claim.mode != LockMode::exclusive || claim.path.empty() || !firstOfItsKey(needs, at)) {
      continue;
    }
    if (auto kept = store->keep(claim.path, facts); !kept) return kept;
  }
  return {};
}

}  // namespace nv
