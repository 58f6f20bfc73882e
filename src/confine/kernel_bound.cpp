#include "confine/kernel_bound.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "base/log.h"
#include "confine/landlock.h"
#include "runner/launch.h"
#include "confine/socket_filter.h"

namespace nv {

namespace {

bool isAbsoluteFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

// The service's own executable where sanitizer builds need to read it, else
// nothing: their reports name functions from its symbols.
std::string executableForSanitizers() {
#ifdef NV_SANITIZER_BUILD
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof path) {
    return std::string(path, static_cast<std::size_t>(length));
  }
#endif
  return "";
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string line;
  for (const std::string& text : texts) {
    if (!line.empty()) line.append(separator);
    line.append(text);
  }
  return line;
}

}  // namespace

void skipMissingConfinePaths(Settings& settings) {
  if (!settings.confine) return;
  std::vector<std::string> kept, skipped;
  for (std::string& folder : settings.confinePaths) {
    (isAbsoluteFolder(folder) ? kept : skipped).push_back(std::move(folder));
  }
  settings.confinePaths = std::move(kept);
  if (!skipped.empty()) {
    logLine("VELLIX_CONFINE_PATHS: skipping what is not an existing absolute folder: " +
            joined(skipped, ", "));
  }
}

void confineService(const Settings& settings) {
  if (!settings.confine) {
    logLine("confinement off (VELLIX_CONFINE=off): paths are not checked where they resolve, "
            "and neither the service nor its tools are confined by the kernel");
    return;
  }
  std::vector<std::string> missing;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    // Landlock and the socket filter both need it.
    missing.push_back("every kernel limit (prctl no_new_privs: " + osReason(errno) + ")");
  } else {
    const ConfinedPlaces places{.homeRoot = settings.homeRoot,
                                .confinePaths = settings.confinePaths,
                                .vellixBin = settings.vellixBin,
                                .libraryPath = vellixLibPath(settings.vellixBin),
                                .skillPath = settings.skillPath,
                                .searchPath = env("PATH", ""),
                                .ownExecutable = executableForSanitizers()};
    LandlockPlan plan = planLandlock(probeLandlock(), places);
    missing = std::move(plan.missing);
    if (plan.enforces()) {
      if (auto enforced = enforceLandlock(plan); !enforced) {
        missing = {"every Landlock limit (" + enforced.error().message + ")"};
      }
    }
    if (!toolSocketFilterAvailable()) {
      missing.push_back("the tools' socket filter (this kernel lacks seccomp filters)");
    } else if (auto installed = installToolSocketFilterForAllThreads(); !installed) {
      missing.push_back("the tools' socket filter (" + installed.error().message + ")");
    }
  }
  if (!missing.empty()) logLine("confinement incomplete, missing: " + joined(missing, "; "));
}

}  // namespace nv
