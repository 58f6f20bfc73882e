/*
 * Keeps copies of documents as files on disk with an index of them in memory, and decides at
 * start-up whether to do so at all. openVersions checks the settings, then VersionStore::open
 * makes the folder and scan rebuilds the index from the files found. keep reserves bytes, deletes
 * what had to go, writes facts and copy, enters the version in the index and then trims by count.
 * The mutex guards the index, the byte total and the last ID but is not held during file work, so
 * list and openVersion must cope with files that vanish meanwhile.
 */
#include "versions/version_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "base/path_clean.h"
#include "base/sha256.h"
#include "settings/settings.h"
#include "base/sha256.h"
#include "versions/file_copy.h"

namespace nv {
namespace {

constexpr std::size_t kIdDigits = 19;
constexpr std::string_view kTemporary = ".tmp-";
constexpr std::string_view kFactsEnding = ".json";
constexpr std::uint64_t kMostBytes = std::uint64_t{1} << 30;

Error cannotKeep(std::string reason) {
  return fail(ErrorKind::noStorage, "cannot keep the previous version: " + reason);
}

std::string hexOf(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : sha256(bytesOf(text))) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

bool isId(std::string_view name) {
  return name.size() == kIdDigits &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t nanosOf(std::string_view id) {
  std::int64_t nanos = 0;
  for (char c : id) nanos = nanos * 10 + (c - '0');
  return nanos;
}

std::string idOf(std::int64_t nanos) {
  std::string id(kIdDigits, '0');
  // Fills digits from the right and leaves zeros in front: 1234 ends in 1234 after fifteen zeros.
  // A count of zero or less gives all zeros.
  for (std::size_t at = kIdDigits; at-- > 0 && nanos > 0; nanos /= 10) {
    id[at] = static_cast<char>('0' + nanos % 10);
  }
  return id;
}

std::int64_t nanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "2027-01-04T00:01:02.345Z" for `nanos` since 1970.
std::string timeText(std::int64_t nanos) {
  const std::time_t seconds = static_cast<std::time_t>(nanos / 1'000'000'000);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char millis[8];
  // strftime has no fractions, so they are added by hand: 1'002'345'678'900 is 1'002'345 whole
  // milliseconds, and the remainder 345 gives ".345Z".
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(nanos / 1'000'000 % 1000));
  return std::string(text, length) + millis;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in the folder open at `folder` (a descriptor this call does not
// take), "." and ".." left out.
Result<std::vector<std::string>> namesIn(int folder, std::string_view what) {
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return systemError(ErrorKind::clientInput, "open", what, errno);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
  if (!dir) {
    // fdopendir takes the descriptor over only when it succeeds, so it is closed here, after errno
    // is saved from what close may do to it.
    const int err = errno;
    ::close(copy);
    return systemError(ErrorKind::clientInput, "open", what, err);
  }
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return systemError(ErrorKind::clientInput, "readdirent", what, errno);
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

// Writes `bytes` to a new file `name` in `folder`, synced, then renames it
// to `final`.
Result<> writeSynced(int folder, const std::string& name, const std::string& final,
                     std::string_view bytes) {
  UniqueFd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return systemError(ErrorKind::clientInput, "open", name, errno);
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // A write may take only part of the bytes, so the loop goes on with the rest; a result of zero
    // counts as EIO, or the loop might not end.
    if (written <= 0)
      return systemError(ErrorKind::clientInput, "write", name, written < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(file.get()) != 0) return systemError(ErrorKind::clientInput, "fsync", name, errno);
  if (::renameat(folder, name.c_str(), folder, final.c_str()) != 0) {
    return systemError(ErrorKind::clientInput, "rename", name, errno);
  }
  return {};
}

// Makes `path` (absolute) and its missing parents, mode 0700.
Result<> makeFolders(const std::string& path) {
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return systemError(ErrorKind::clientInput, "mkdir", prefix, errno);
    }
    if (end == std::string::npos) return {};
  }
}

// `path` with its links resolved as far as it exists, the rest appended.
std::string resolvedAsFarAsItExists(const std::string& path) {
  std::string existing = path;
  std::string rest;
  // Cuts one name at a time off the end until realpath succeeds. With "/srv/link" leading to
  // "/data" and nothing below it, "/srv/link/new/v" saves "/new/v" and gives "/data/new/v". The
  // path must be absolute, since a text with no slash would make substr throw.
  while (existing.size() > 1) {
    if (char* real = ::realpath(existing.c_str(), nullptr)) {
      std::string resolved = real;
      std::free(real);
      return cleanPath(resolved + rest);
    }
    const std::size_t slash = existing.rfind('/');
    rest = existing.substr(slash) + rest;
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
  return cleanPath(path);
}

// The character after the prefix must be a slash: "/srv/home/v" is within "/srv/home",
// "/srv/homes" is not. The folder "/" already ends in its slash, so any longer path starting with
// it counts.
bool isWithin(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) &&
                            (folder == "/" || path[folder.size()] == '/'));
}

}  // namespace

VersionStore::VersionStore(std::string folder, std::string homeRoot, UniqueFd root,
                           VersionBounds bounds)
    : folder_(std::move(folder)),
      homeRoot_(std::move(homeRoot)),
      root_(std::move(root)),
      bounds_(bounds) {}

Result<std::unique_ptr<VersionStore>> VersionStore::open(const std::string& folder,
                                                         const std::string& homeRoot,
                                                         VersionBounds bounds) {
  const std::string mine = cleanPath(folder) + "/" + hexOf(homeRoot);
  if (auto made = makeFolders(mine); !made) return made.error();
  // Later calls work from this descriptor, so they stay in this folder even if its path is
  // renamed. O_NOFOLLOW refuses a link as the last step.
  UniqueFd root(::open(mine.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!root) return systemError(ErrorKind::clientInput, "open", mine, errno);
  if (::faccessat(root.get(), ".", W_OK, AT_EACCESS) != 0)
    return systemError(ErrorKind::clientInput, "open", mine, errno);
  if (bounds.maxBytes == 0) {
    struct statvfs drive {};
    if (::fstatvfs(root.get(), &drive) != 0)
      return systemError(ErrorKind::clientInput, "statvfs", mine, errno);
    const std::uint64_t total = static_cast<std::uint64_t>(drive.f_blocks) * drive.f_frsize;
    // A drive of 10 GiB gives 512 MiB; one of 100 GiB would give 5 GiB and is held to 1 GiB. The
    // floor of 1 keeps a tiny or zero total from leaving the bound at 0, which means unset.
    bounds.maxBytes = std::max<std::uint64_t>(std::min(kMostBytes, total / 20), 1);
  }
  std::unique_ptr<VersionStore> store(new VersionStore(mine, homeRoot, std::move(root), bounds));
  if (auto scanned = store->scan(); !scanned) return scanned.error();
  return store;
}

// Runs once, before open hands the store out, so it takes no lock.
Result<> VersionStore::scan() {
  auto documents = namesIn(root_.get(), folder_);
  if (!documents) return documents.error();
  for (const std::string& document : *documents) {
    auto folder = documentFolder(document, false);
    if (!folder) continue;
    auto names = namesIn(folder->get(), folder_ + "/" + document);
    if (!names) return names.error();
    for (const std::string& name : *names) {
      const std::string_view id = std::string_view(name).substr(0, kIdDigits);
      const bool facts = name.size() == kIdDigits + kFactsEnding.size() && isId(id) &&
                         name.ends_with(kFactsEnding);
      struct stat info {};
      // Both halves must be there, whichever of the two names is looked at: the copy is found by
      // fstatat, the facts in the list just read. Any other name, such as one starting with
      // ".tmp-", fails the test and is removed.
      const bool whole =
          (isId(name) || facts) &&
          ::fstatat(folder->get(), std::string(id).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          std::find(names->begin(), names->end(), std::string(id) + std::string(kFactsEnding)) !=
              names->end();
      if (!whole) {
        // Half made, by a service that ended in the middle of keeping it.
        ::unlinkat(folder->get(), name.c_str(), 0);
        continue;
      }
      // The pair is counted once, at the copy, whose size is the one recorded; the bytes of the
      // facts file are not in the total.
      if (facts) continue;
      kept_.insert({name, document, static_cast<std::uint64_t>(info.st_size)});
      bytes_ += static_cast<std::uint64_t>(info.st_size);
    }
  }
  if (!kept_.empty()) lastId_ = kept_.rbegin()->id;
  return {};
}

Result<UniqueFd> VersionStore::documentFolder(const std::string& name, bool make) const {
  if (make && ::mkdirat(root_.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return systemError(ErrorKind::clientInput, "mkdir", name, errno);
  }
  UniqueFd folder(
      ::openat(root_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!folder) return systemError(ErrorKind::clientInput, "open", name, errno);
  return folder;
}

Result<> VersionStore::fits(std::uint64_t bytes) const {
  if (bytes <= bounds_.maxBytes) return {};
  return cannotKeep(std::to_string(bytes) + " bytes pass the versions' size bound of " +
                    std::to_string(bounds_.maxBytes) + " bytes (VELLIX_VERSIONS_MAX_BYTES)");
}

Result<> VersionStore::reserve(std::uint64_t size, std::vector<Kept>& victims) {
  if (auto fit = fits(size); !fit) return fit;
  std::lock_guard lock(mutex_);
  // Goes by age over all documents, without regard to minAge. With a bound of 100, 90 in use and
  // 25 wanted, dropping an oldest version of 20 leaves 70, and the total becomes 95.
  while (bytes_ + size > bounds_.maxBytes && !kept_.empty()) {
    victims.push_back(*kept_.begin());
    bytes_ -= kept_.begin()->size;
    kept_.erase(kept_.begin());
  }
  // Counted before the copy exists, so that two calls of keep at the same time do not claim the
  // same room.
  bytes_ += size;
  return {};
}

std::vector<VersionStore::Kept> VersionStore::overCount(const std::string& documentFolder) {
  std::lock_guard lock(mutex_);
  std::vector<std::set<Kept>::iterator> mine;
  for (auto at = kept_.begin(); at != kept_.end(); ++at) {
    if (at->documentFolder == documentFolder) mine.push_back(at);
  }
  std::vector<Kept> victims;
  const std::int64_t oldEnough = nanosNow() - bounds_.minAge.count();
  // With 23 versions and a limit of 20 this looks at the oldest three at most and stops at 20
  // left. Erasing from a set leaves the other iterators valid, so `mine` can be walked on.
  for (std::size_t at = 0; mine.size() - at > bounds_.perDocument; ++at) {
    // Oldest first: once one is too young, so are the rest.
    if (nanosOf(mine[at]->id) > oldEnough) break;
    victims.push_back(*mine[at]);
    bytes_ -= mine[at]->size;
    kept_.erase(mine[at]);
  }
  return victims;
}

// The victims are out of the index already, so no lock is needed. The copy goes before its facts:
// a crash in between leaves only an ID.json, which scan clears away. A reader who has the copy
// open can still read it to the end.
void VersionStore::drop(const std::vector<Kept>& victims) const {
  for (const Kept& victim : victims) {
    auto folder = documentFolder(victim.documentFolder, false);
    if (!folder) continue;
    ::unlinkat(folder->get(), victim.id.c_str(), 0);
    ::unlinkat(folder->get(), (victim.id + std::string(kFactsEnding)).c_str(), 0);
  }
}

Result<> VersionStore::keep(const std::string& document, VersionFacts facts) {
  UniqueFd source(::open(document.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!source) {
    // Nothing there, a link as the last step, a file where a folder should be, or something like a
    // socket: none is a document to keep.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == ENXIO) return {};
    return cannotKeep(systemError(ErrorKind::clientInput, "open", "the document", errno).message);
  }
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) {
    return cannotKeep(systemError(ErrorKind::clientInput, "stat", "the document", errno).message);
  }
  if (!S_ISREG(info.st_mode)) return {};
  const auto size = static_cast<std::uint64_t>(info.st_size);

  const std::string name = hexOf(document);
  std::vector<Kept> victims;
  if (auto room = reserve(size, victims); !room) return room;
  drop(victims);
  std::string id;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t now = nanosNow();
    const std::int64_t last = lastId_.empty() ? 0 : nanosOf(lastId_);
    // At least one past the last ID, so IDs stay unique and rising when the clock stands still or
    // is set back: after 500, a clock reading 400 gives 501.
    id = idOf(std::max(now, last + 1));
    lastId_ = id;
  }
  auto made = [&]() -> Result<> {
    auto folder = documentFolder(name, true);
    if (!folder) return folder.error();
    const std::string temporary = std::string(kTemporary) + id;
    const std::string factsName = id + std::string(kFactsEnding);
    auto copied = copyFileSynced(source.get(), folder->get(), temporary, 0600);
    if (!copied) return copied;
    const std::string factsText = boost::json::serialize(boost::json::object{
        {"command", facts.command}, {"endpoint", facts.endpoint}, {"time", timeText(nanosOf(id))}});
    // The facts take their final name first and the copy last, so a copy under its ID has its
    // facts beside it; a crash in between leaves facts alone, which scan removes.
    if (auto written = writeSynced(folder->get(), temporary + std::string(kFactsEnding),
                                   factsName, factsText);
        !written) {
      ::unlinkat(folder->get(), temporary.c_str(), 0);
      return written;
    }
    if (::renameat(folder->get(), temporary.c_str(), folder->get(), id.c_str()) != 0) {
      const Error failed = systemError(ErrorKind::clientInput, "rename", temporary, errno);
      ::unlinkat(folder->get(), temporary.c_str(), 0);
      ::unlinkat(folder->get(), factsName.c_str(), 0);
      return failed;
    }
    if (::fsync(folder->get()) != 0)
      return systemError(ErrorKind::clientInput, "fsync", "the versions folder", errno);
    return {};
  }();
  {
    std::lock_guard lock(mutex_);
    if (!made) {
      bytes_ -= size;
      return cannotKeep(made.error().message);
    }
    // Entered only once the files are in place; its size has been in the total since reserve.
    kept_.insert({id, name, size});
  }
  // Comes after the insert, so that the new version counts towards its document's limit.
  drop(overCount(name));
  return {};
}

Result<std::vector<VersionInfo>> VersionStore::list(const std::string& document) const {
  std::vector<VersionInfo> versions;
  auto folder = documentFolder(hexOf(document), false);
  if (!folder) return versions;  // nothing kept of it
  std::vector<Kept> mine;
  {
    std::lock_guard lock(mutex_);
    const std::string name = hexOf(document);
    for (const Kept& kept : kept_) {
      if (kept.documentFolder == name) mine.push_back(kept);
    }
  }
  for (auto kept = mine.rbegin(); kept != mine.rend(); ++kept) {
    VersionInfo info;
    info.id = kept->id;
    // Stands when the facts hold no usable time; the ID carries the same moment.
    info.time = timeText(nanosOf(kept->id));
    info.size = kept->size;
    UniqueFd factsFile(::openat(folder->get(), (kept->id + std::string(kFactsEnding)).c_str(),
                                O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    char text[512];
    const ssize_t length = factsFile ? ::read(factsFile.get(), text, sizeof text) : -1;
    if (length <= 0) continue;  // dropped meanwhile
    boost::system::error_code ec;
    const boost::json::value facts =
        boost::json::parse(std::string_view(text, static_cast<std::size_t>(length)), ec);
    // Facts that do not parse, or are no object, leave the command and endpoint empty, and the
    // version is still listed.
    if (const boost::json::object* members = ec ? nullptr : facts.if_object()) {
      if (const auto* command = members->if_contains("command"); command && command->is_string()) {
        info.command = command->as_string();
      }
      if (const auto* endpoint = members->if_contains("endpoint");
          endpoint && endpoint->is_string()) {
        info.endpoint = endpoint->as_string();
      }
      if (const auto* time = members->if_contains("time"); time && time->is_string()) {
        info.time = time->as_string();
      }
    }
    versions.push_back(std::move(info));
  }
  return versions;
}

Result<UniqueFd> VersionStore::openVersion(const std::string& document, std::string_view id) const {
  const Error unknown = fail(ErrorKind::clientInput, "unknown version: " + std::string(id));
  // Lets only 19 digits reach openat, so an id such as "../x" or one ending in ".json" names no
  // file here.
  if (!isId(id)) return unknown;
  auto folder = documentFolder(hexOf(document), false);
  if (!folder) return unknown;
  // Goes by the files and not the index; the returned descriptor stays readable even if the
  // version is dropped later.
  UniqueFd copy(::openat(folder->get(), std::string(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!copy) return unknown;
  return copy;
}

std::uint64_t VersionStore::bytesKept() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

Result<VersionsAtStart> openVersions(const Settings& settings) {
  VersionsAtStart start;
  const std::string_view remedy =
      "; set VELLIX_VERSIONS_DIR to an absolute folder outside the home root that the service "
      "may write";
  if (!settings.keepVersions) {
    start.offLine = "versions off (VELLIX_VERSIONS=off): no previous version of a document is "
                    "kept before a run changes it";
    return start;
  }
  const std::string& folder = settings.versionsDir;
  if (folder.empty() || folder.front() != '/') {
    start.offLine = "versions off: no absolute folder for them" + std::string(remedy);
    return start;
  }
  // Both paths are resolved so that a link cannot hide that one leads into the other; the versions
  // folder may not exist yet, hence only as far as it does.
  const std::string home = resolvedAsFarAsItExists(settings.homeRoot);
  if (isWithin(resolvedAsFarAsItExists(folder), home)) {
    // A folder named through the variable stops the start; one that came from elsewhere only turns
    // versions off.
    if (!env("VELLIX_VERSIONS_DIR", "").empty()) {
      return fail(ErrorKind::internal, "VELLIX_VERSIONS_DIR lies inside the home root: " + folder);
    }
    start.offLine = "versions off: " + folder + " lies inside the home root" + std::string(remedy);
    return start;
  }
  // The root is passed as the settings spell it, and its hash names the folder, so another
  // spelling of the same root opens a separate store.
  auto store = VersionStore::open(folder, settings.homeRoot,
                                  {.perDocument = settings.versionsPerDocument,
                                   .maxBytes = settings.versionsMaxBytes,
                                   .minAge = settings.versionsMinAge});
  if (!store) {
    start.offLine = "versions off: " + store.error().message + std::string(remedy);
    return start;
  }
  start.store = std::move(*store);
  return start;
}

}  // namespace nv
