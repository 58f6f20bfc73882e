#include "api/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "base/c_path.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "http/query.h"
#include "http/reply.h"
#include "sandbox/home_watch.h"
#include "sandbox/rel_path.h"

namespace nv {
namespace {

using boost::asio::awaitable;

struct DirEntry {
  std::string name;
  std::string key;  // lowerCaseUnicode(name)
  bool isDirectory = false;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// All entries but "." and "..", with their kind as the directory read
// reports it (a link to a directory is no directory).
Result<std::vector<DirEntry>> readEntries(DIR* dir, const std::string& path) {
  std::vector<DirEntry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return systemError(ErrorKind::clientInput, "readdirent", path, errno);
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      isDirectory = ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(info.st_mode);
    }
    entries.push_back({std::string(name), lowerCaseUnicode(name), isDirectory});
  }
}

// The listing of the directory at `dir.absolute`, or the reply's error text.
Result<boost::json::array> listDirectory(const RelPath& dir) {
  struct stat info {};
  auto path = cPath(dir.absolute, "stat");
  if (!path || ::stat(*path, &info) != 0)
    return fail(ErrorKind::clientInput, "directory does not exist");
  if (!S_ISDIR(info.st_mode)) return fail(ErrorKind::clientInput, "path is not a directory");

  UniqueFd fd(::open(*path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return systemError(ErrorKind::clientInput, "open", dir.absolute, errno);
  DirHandle handle(::fdopendir(fd.get()));
  if (!handle) return systemError(ErrorKind::clientInput, "open", dir.absolute, errno);
  fd.release();  // the handle closes it now
  auto entries = readEntries(handle.get(), dir.absolute);
  if (!entries) return entries.error();

  std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) {
    if (a.isDirectory != b.isDirectory) return a.isDirectory;
    return a.key < b.key;
  });

  boost::json::array listing;
  listing.reserve(entries->size());
  for (const DirEntry& entry : *entries) {
    struct stat entryInfo {};
    // Gone since the read, or otherwise unreadable: left out, not an error.
    if (::fstatat(::dirfd(handle.get()), entry.name.c_str(), &entryInfo, AT_SYMLINK_NOFOLLOW) !=
        0) {
      continue;
    }
    listing.push_back(boost::json::object{
        // tv_sec already rounds toward the earlier second, before 1970 too:
        // the nanoseconds part is never negative.
        {"mtime", static_cast<std::int64_t>(entryInfo.st_mtim.tv_sec)},
        {"name", entry.name},
        {"path", dir.relative == "." ? entry.name : dir.relative + "/" + entry.name},
        {"size", static_cast<std::int64_t>(entryInfo.st_size)},
        {"type", S_ISDIR(entryInfo.st_mode) ? "directory" : "file"},
    });
  }
  return listing;
}

bool isDirectory(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes `path` (absolute and clean) and every missing parent. Iterative, as
// the depth is the client's to choose. An existing directory, also one
// reached through a link or made meanwhile by someone else, is success.
Result<> makeDirectories(const std::string& path) {
  auto checked = cPath(path, "mkdir");
  if (!checked) return checked.error();

  // Ancestors are named by ending this copy early with a NUL at their end.
  std::string cut = path;
  const auto cutAt = [&](std::size_t end) { cut[end] = '\0'; };
  const auto uncut = [&](std::size_t end) { cut[end] = end < path.size() ? '/' : '\0'; };

  std::vector<std::size_t> missingEnds;  // deepest first
  for (std::size_t end = path.size(); end > 0; end = path.rfind('/', end - 1)) {
    cutAt(end);
    struct stat info {};
    // A path of PATH_MAX bytes or more cannot be looked up; it counts as
    // missing, and making it fails with the system's reason.
    const bool exists = end < PATH_MAX && ::stat(cut.c_str(), &info) == 0;
    uncut(end);
    if (exists && S_ISDIR(info.st_mode)) break;
    if (exists)
      return systemError(ErrorKind::clientInput, "mkdir", std::string_view(path).substr(0, end),
                         ENOTDIR);
    missingEnds.push_back(end);
  }

  for (auto end = missingEnds.rbegin(); end != missingEnds.rend(); ++end) {
    cutAt(*end);
    if (::mkdir(cut.c_str(), 0755) != 0) {
      const int err = errno;
      if (err != EEXIST || !isDirectory(cut.c_str())) {
        return systemError(ErrorKind::clientInput, "mkdir", std::string_view(path).substr(0, *end),
                           err);
      }
    }
    uncut(*end);
  }
  return {};
}

}  // namespace

awaitable<Reply> handleFiles(Request& request, const Settings& settings,
                             const PathCheck& pathCheck) {
  if (auto home = homeWatch().check(); !home) co_return writeError(home.error());
  const std::string clientPath = firstQuery(request.rawQuery, "dir", ".");
  auto dir = normalizeRelPath(clientPath, true, settings.homeRoot);
  if (!dir) co_return writeError(dir.error());
  if (auto bound = pathCheck.checkPath(dir->absolute, clientPath); !bound) {
    co_return writeError(bound.error());
  }
  auto listing = listDirectory(*dir);
  if (!listing) co_return writeError(listing.error());
  co_return writeJSON(
      200,
      boost::json::object{{"dir", dir->relative}, {"entries", std::move(*listing)}, {"ok", true}});
}

awaitable<Reply> handleMkdir(Request& request, const Settings& settings,
                             const PathCheck& pathCheck) {
  if (auto home = homeWatch().check(); !home) co_return writeError(home.error());
  std::string clientPath;
  const JsonField fields[] = {{"path", &clientPath}};
  auto body = co_await readJSON(request, settings.maxBodyBytes, fields);
  if (!body) co_return writeError(body.error());
  auto path = normalizeRelPath(clientPath, false, settings.homeRoot);
  if (!path) co_return writeError(path.error());
  if (auto bound = pathCheck.checkPath(path->absolute, clientPath); !bound) {
    co_return writeError(bound.error());
  }
  auto made = makeDirectories(path->absolute);
  if (!made) co_return writeError(made.error());
  co_return writeJSON(200, boost::json::object{{"ok", true}, {"path", path->relative}});
}

}  // namespace nv
