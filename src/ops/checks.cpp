/*
 * Looks at the files and folders the service depends on and words each problem for the log or the
 * caller. The three Result checks stop at their first failure, while tokenFileFaults gathers all
 * it finds. logStartupChecks logs the tool, skill and token results and stops nothing; the home
 * drive is not among them.
 */
#include "ops/checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>

#include "base/log.h"
#include "base/unique_fd.h"
#include "runner/launch.h"
#include "sandbox/home_watch.h"

namespace nv {
namespace {

// Whether `path` is `folder` or lies below it; both absolute and clean.
bool isInside(const std::string& path, const std::string& folder) {
  // Needs its own case: after the prefix "/" comes the first letter of a name, not a slash, so the
  // test below would fail.
  if (folder == "/") return true;
  // The slash test keeps "/home/ab" from counting as inside "/home/a".
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

// `path` as given and, when it resolves, where its links lead.
std::vector<std::string> placesOf(const std::string& path) {
  std::vector<std::string> places;
  if (auto absolute = absoluteHomeRoot(path)) places.push_back(*absolute);
  // realpath fails for a file that does not exist, which leaves at most the path as given. On
  // success it allocates the buffer, hence the free.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    places.emplace_back(real);
    std::free(real);
  }
  return places;
}

bool anyInside(const std::vector<std::string>& places, const std::string& folder) {
  for (const std::string& place : places) {
    if (isInside(place, folder)) return true;
  }
  return false;
}

}  // namespace

Result<> checkHomeDrive(const std::string& homeRoot) {
  struct stat st{};
  if (::stat(homeRoot.c_str(), &st) != 0) {
    return fail(ErrorKind::internal,
                "home drive is not available: " + homeRoot + ": " + osReason(errno));
  }
  if (!S_ISDIR(st.st_mode))
    return fail(ErrorKind::internal, "home drive is not a directory: " + homeRoot);
  return homeWatch().check();
}

Result<> checkTool(const Settings& settings) {
  auto found = resolveExecutable(settings.vellixBin);
  if (!found) return fail(ErrorKind::internal, "the tool is missing: " + found.error().message);
  // A relative result is taken from the home root, not from this process's working directory.
  const std::string path = found->front() == '/' ? *found : settings.homeRoot + "/" + *found;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return fail(ErrorKind::internal, "the tool is missing: " + path);
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return fail(ErrorKind::internal, "the tool is not executable: " + path);
  }
  return {};
}

Result<> checkSkill(const Settings& settings) {
  const std::string& path = settings.skillPath;
  // Opening proves that this process can read the file, which stat would not. O_NONBLOCK keeps the
  // open from waiting for a writer when the path is a FIFO, so the type check below is reached.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st{};
  if (!file || ::fstat(file.get(), &st) != 0) {
    return fail(ErrorKind::internal,
                "the skill document cannot be read: " + path + ": " + osReason(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(ErrorKind::internal,
                "the skill document cannot be read: " + path + ": not a regular file");
  }
  return {};
}

std::vector<std::string> tokenFileFaults(const Settings& settings) {
  std::vector<std::string> faults;
  const std::string& path = settings.tokenFile;
  if (path.empty()) return faults;
  struct stat st{};
  // A single group or other bit is enough: 0640 leaves 040 and is reported, 0600 leaves 0. A
  // failed stat adds no fault here.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    faults.push_back("the token file " + path + " may be read by group or others (mode " +
                     mode + "); make it 0600");
  }
  // Both the given and the resolved place count, so a link inside the home root is reported even
  // when its target lies outside, and the reverse.
  const std::vector<std::string> places = placesOf(path);
  for (const std::string& folder : {settings.homeRoot, std::string("/tmp")}) {
    if (anyInside(places, folder)) {
      faults.push_back("the token file " + path + " lies inside " +
                       (folder == "/tmp" ? std::string("/tmp") : "the home root " + folder) +
                       ", which the tool can read");
    }
  }
  return faults;
}

void logStartupChecks(const Settings& settings) {
  std::vector<std::string> faults;
  for (const Result<>& checked : {checkTool(settings), checkSkill(settings)}) {
    if (!checked) faults.push_back(checked.error().message);
  }
  for (std::string& fault : tokenFileFaults(settings)) faults.push_back(std::move(fault));
  for (const std::string& fault : faults) logLine("start-up check: " + fault);
}

}  // namespace nv
