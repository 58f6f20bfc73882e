/*
 * Works out which Landlock rights to handle and which paths get some of them back. planLandlock
 * caps the ABI, fills the three masks of the rule set, notes what the ABI lacks, and then adds one
 * rule per place. A handled right is denied wherever no rule grants it, while an unhandled one
 * stays unrestricted, so the masks decide what is limited and the rules only make exceptions.
 * toolFolders supplies the folders that depend on how the tool is configured.
 */
#include "confine/landlock_rules.h"

#include <algorithm>
#include <string_view>

#include "base/path_clean.h"

namespace nv {

namespace {

constexpr std::uint64_t kReadRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kReadExecuteRights = kReadRights | LANDLOCK_ACCESS_FS_EXECUTE;
// Everything but executing, making device nodes and device ioctls.
constexpr std::uint64_t kReadWriteRights =
    kReadRights | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
    LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SYM |
    LANDLOCK_ACCESS_FS_REFER | LANDLOCK_ACCESS_FS_TRUNCATE;

// MAKE_CHAR and MAKE_BLOCK appear here although no rule grants them: handling them is what denies
// them everywhere.
constexpr std::uint64_t kAbi1FsRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

// The file-system rights handled at `abi`.
std::uint64_t handledFsRights(int abi) {
  // No handled right means no file limit at all, which is how ABI 1 keeps renames across folders
  // working.
  if (abi < 2) return 0;
  std::uint64_t rights = kAbi1FsRights | LANDLOCK_ACCESS_FS_REFER;
  // The kernel rejects a rule set with rights it does not know, so each later right waits for its
  // ABI.
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

constexpr std::string_view kSystemFolders[] = {"/usr", "/lib",  "/lib64", "/bin", "/sbin",
                                               "/etc", "/opt", "/proc",  "/sys"};

// The folder part of `path`: "/" for a file directly under the root.
std::string_view folderOf(std::string_view path) {
  // "/opt/a/tool" gives "/opt/a" and "/tool" gives "/". The result is a view into `path`, or a
  // literal, so `path` must outlive it.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// The absolute entries of a colon-separated list, cleaned; "/" and
// relative entries are left out.
std::vector<std::string> absoluteFolders(std::string_view list) {
  std::vector<std::string> folders;
  while (true) {
    // "/a::b:/" yields only "/a": the empty entry and "b" do not start with "/", and the last
    // entry is the root.
    const std::size_t colon = list.find(':');
    const std::string_view entry = list.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::string folder = cleanPath(entry);
      // A rule on "/" would cover the whole file system. The test follows the cleaning, so an
      // entry that only becomes "/" there is dropped too.
      if (folder != "/") folders.push_back(std::move(folder));
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return folders;
}

// The folders whose programs and libraries the tool runs: vellixBin's own
// (a relative vellixBin is taken against the home root), or the absolute
// PATH folders for a bare name; the folder of the file it leads to; then
// those of the library path and the exec paths.
std::vector<std::string> toolFolders(const ConfinedPlaces& places) {
  std::vector<std::string> folders;
  auto addFolderOf = [&folders](const std::string& file) {
    std::string folder = cleanPath(folderOf(file));
    if (folder != "/") folders.push_back(std::move(folder));
  };
  const std::string_view bin = places.vellixBin;
  if (bin.find('/') == std::string_view::npos) {
    // This assignment replaces the whole list, so it has to come before anything is added.
    folders = absoluteFolders(places.searchPath);
  } else {
    // front() is valid because this branch has found a "/" in the name. With home root "/home/u",
    // "tools/x" becomes "/home/u/tools/x" and adds "/home/u/tools".
    addFolderOf(bin.front() == '/' ? places.vellixBin : places.homeRoot + "/" + places.vellixBin);
  }
  if (!places.vellixRealFile.empty()) addFolderOf(places.vellixRealFile);
  for (std::string& folder : absoluteFolders(places.libraryPath)) {
    folders.push_back(std::move(folder));
  }
  folders.insert(folders.end(), places.execPaths.begin(), places.execPaths.end());
  return folders;
}

}  // namespace

// One non-zero mask is enough. The kernel refuses to create a rule set that handles nothing, so
// this has to hold before the plan is enforced.
bool LandlockPlan::enforces() const {
  return ruleset.handledAccessFs != 0 || ruleset.handledAccessNet != 0 || ruleset.scoped != 0;
}

std::uint64_t landlockFileRights() {
  return LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
         LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_IOCTL_DEV;
}

LandlockPlan planLandlock(const LandlockOffer& offer, const ConfinedPlaces& places) {
  LandlockPlan plan;
  if (offer.abi < 1) {
    plan.missing.push_back("file, TCP, signal and abstract UNIX socket limits (" +
                           offer.whyNone + ")");
    return plan;
  }
  // A kernel with ABI 9 is planned for as ABI 7, so the masks hold only rights defined here.
  const int abi = std::min(offer.abi, kNewestLandlockAbi);
  plan.abi = abi;
  plan.ruleset.handledAccessFs = handledFsRights(abi);
  // No rule for a port is ever added, so handling these two rights denies every TCP bind and
  // connect.
  if (abi >= 4) {
    plan.ruleset.handledAccessNet = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
  }
  if (abi >= 6) plan.ruleset.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;

  const std::string kernel = "this kernel has Landlock ABI " + std::to_string(offer.abi);
  if (abi == 1) {
    plan.missing.push_back("file limits (Landlock ABI 1 refuses every rename or link across "
                           "folders)");
  } else if (abi == 2) {
    plan.missing.push_back("the truncation limit (needs ABI 3, " + kernel + ")");
  }
  if (abi < 4) plan.missing.push_back("TCP bind and connect limits (needs ABI 4, " + kernel + ")");
  // ABI 1 is excluded because its "file limits" entry already covers device ioctls. ABI 3, for
  // example, ends with three entries: TCP, device ioctl and scopes.
  if (abi >= 2 && abi < 5) {
    plan.missing.push_back("the device ioctl limit (needs ABI 5, " + kernel + ")");
  }
  if (abi < 6) {
    plan.missing.push_back("signal and abstract UNIX socket scopes (needs ABI 6, " + kernel + ")");
  }
  if (plan.ruleset.handledAccessFs == 0) return plan;

  const std::uint64_t handled = plan.ruleset.handledAccessFs;
  // The kernel refuses a rule whose rights go beyond the handled ones. At ABI 2 the mask takes
  // TRUNCATE out of a read-write rule, and truncating stays unrestricted because it is not
  // handled.
  auto allow = [&](std::string path, std::uint64_t access) {
    plan.rules.push_back({std::move(path), access & handled});
  };
  // Rights from overlapping rules add up. A tool folder inside the home root gets writing from
  // this rule and execution from its own, while the rest of the home stays without execution.
  allow(places.homeRoot, kReadWriteRights);
  allow("/tmp", kReadWriteRights);
  allow("/dev/shm", kReadWriteRights);
  for (const std::string& folder : places.confinePaths) allow(folder, kReadWriteRights);
  if (!places.versionsFolder.empty()) allow(places.versionsFolder, kReadWriteRights);
  for (std::string& folder : toolFolders(places)) allow(std::move(folder), kReadExecuteRights);
  allow(places.skillPath, kReadExecuteRights);
  if (!places.ownExecutable.empty()) allow(places.ownExecutable, kReadExecuteRights);
  for (std::string_view folder : kSystemFolders) allow(std::string(folder), kReadExecuteRights);
  // Devices get rules one by one, since a rule on /dev would reach every node below it.
  allow("/dev/null",
        LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE);
  for (const char* device : {"/dev/zero", "/dev/random", "/dev/urandom"}) {
    allow(device, LANDLOCK_ACCESS_FS_READ_FILE);
  }
  return plan;
}

}  // namespace nv
