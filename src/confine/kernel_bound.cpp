#include "confine/kernel_bound.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/unique_fd.h"
#include "confine/landlock.h"
#include "confine/socket_filter.h"
#include "confine/tool_files.h"
#include "runner/launch.h"
#include "sandbox/home_watch.h"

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

// The entries of `folders` that are existing absolute folders; the others
// are named in one log line under `setting`.
void skipMissingFolders(std::vector<std::string>& folders, std::string_view setting) {
  std::vector<std::string> kept, skipped;
  for (std::string& folder : folders) {
    (isAbsoluteFolder(folder) ? kept : skipped).push_back(std::move(folder));
  }
  folders = std::move(kept);
  if (!skipped.empty()) {
    logLine(std::string(setting) + ": skipping what is not an existing absolute folder: " +
            joined(skipped, ", "));
  }
}

// Whether this process may open `file` for reading now.
bool readableNow(const std::string& file) {
  UniqueFd opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  return static_cast<bool>(opened) || errno != EACCES;
}

// The places of the service for `settings`, `tool` and `versionsFolder`.
ConfinedPlaces placesOf(const Settings& settings, const ToolFiles& tool,
                        const std::string& versionsFolder) {
  return {.homeRoot = settings.homeRoot,
          .confinePaths = settings.confinePaths,
          .vellixBin = settings.vellixBin,
          .vellixRealFile = tool.realFile,
          .execPaths = settings.confineExecPaths,
          .libraryPath = vellixLibPath(settings.vellixBin),
          .skillPath = settings.skillPath,
          .searchPath = env("PATH", ""),
          .ownExecutable = executableForSanitizers(),
          .versionsFolder = versionsFolder};
}

// `path` with every link followed; empty when it does not exist.
std::string realPathOf(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string resolved = real;
  std::free(real);
  return resolved;
}

// Sets the kernel's bound for `settings` and `tool`; what of it is not in
// force, each with its reason. True in `filesBound` when Landlock's file
// rules are in force.
std::vector<std::string> applyKernelBound(const Settings& settings, const ToolFiles& tool,
                                          const std::string& versionsFolder, bool& filesBound) {
  filesBound = false;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    // Landlock and the socket filter both need it.
    return {"every kernel limit (prctl no_new_privs: " + osReason(errno) + ")"};
  }
  const ConfinedPlaces places = placesOf(settings, tool, versionsFolder);
  const LandlockOffer offer = probeLandlock();
  LandlockPlan plan = planLandlock(offer, places);
  std::vector<std::string> missing = std::move(plan.missing);
  if (plan.enforces() && !versionsFolder.empty()) {
    // The tools get the service's rules less its own data, in a domain of
    // their own nested in the service's.
    ConfinedPlaces toolPlaces = places;
    toolPlaces.versionsFolder.clear();
    auto toolRules = makeLandlockRuleset(planLandlock(offer, toolPlaces));
    if (!toolRules) {
      missing.push_back("the tools' own narrower limits (" + toolRules.error().message + ")");
    } else {
      narrowToolsTo(std::move(*toolRules));
    }
  }
  if (plan.enforces()) {
    if (auto enforced = enforceLandlock(plan); !enforced) {
      missing = {"every Landlock limit (" + enforced.error().message + ")"};
    } else {
      filesBound = plan.ruleset.handledAccessFs != 0;
    }
  }
  if (!toolSocketFilterAvailable()) {
    missing.push_back("the tools' socket filter (this kernel lacks seccomp filters)");
  } else if (auto installed = installToolSocketFilterForAllThreads(); !installed) {
    missing.push_back("the tools' socket filter (" + installed.error().message + ")");
  }
  return missing;
}

}  // namespace

std::string toolRuleReaching(const Settings& settings, const std::string& folder) {
  if (!settings.confine) return "";
  const std::string real = realPathOf(folder);
  if (real.empty()) return "";
  const LandlockPlan plan =
      planLandlock({kNewestLandlockAbi, ""},
                   placesOf(settings, findToolFiles(settings.vellixBin, settings.homeRoot), ""));
  for (const LandlockRule& rule : plan.rules) {
    const std::string ruleReal = realPathOf(rule.path);
    if (rule.access == 0 || ruleReal.empty()) continue;
    if (ruleReal == "/" || real == ruleReal || real.starts_with(ruleReal + "/")) return rule.path;
  }
  return "";
}

PathCheck confineService(Settings& settings, const std::string& versionsFolder) {
  if (!settings.confine) {
    logLine("confinement off (VELLIX_CONFINE=off): paths are not checked where they resolve, "
            "and neither the service nor its tools are confined by the kernel");
    return PathCheck();
  }
  skipMissingFolders(settings.confinePaths, "VELLIX_CONFINE_PATHS");
  skipMissingFolders(settings.confineExecPaths, "VELLIX_CONFINE_EXEC_PATHS");
  // Resolved before the bound, which may hide the links along the way.
  PathCheck pathCheck(settings.homeRoot, settings.confinePaths);
  const ToolFiles tool = findToolFiles(settings.vellixBin, settings.homeRoot);

  bool filesBound = false;
  const std::vector<std::string> missing =
      applyKernelBound(settings, tool, versionsFolder, filesBound);
  if (filesBound && !tool.interpreter.empty() && !readableNow(tool.interpreter)) {
    logLine("the tool's interpreter " + tool.interpreter +
            " cannot be read under confinement: add " + interpreterTree(tool.interpreter) +
            " to VELLIX_CONFINE_EXEC_PATHS");
  }
  if (!missing.empty()) logLine("confinement incomplete, missing: " + joined(missing, "; "));
  // The rules now hold the home root's folder, not its path.
  if (filesBound) homeWatch().watch(settings.homeRoot);
  return pathCheck;
}

}  // namespace nv
