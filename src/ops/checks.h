// What the service relies on outside itself, checked without running
// anything: at start (one log line for each fault, the service still
// starts) and for every GET /ready. Each check is a few system calls.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "settings/settings.h"

namespace nv {

// The home drive as it was at start: a later check tells a drive that has
// been replaced (another file system, or another folder put in its place)
// from the one the service confined itself to.
struct HomeIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

// The identity of `homeRoot` now; nothing when it cannot be looked up.
std::optional<HomeIdentity> homeIdentityOf(const std::string& homeRoot);

// Fails with "home drive is not available: ROOT: REASON", "home drive is
// not a directory: ROOT" or "home drive was replaced: ROOT" unless
// `homeRoot` still names the directory that `atStart` identifies.
Result<> checkHomeDrive(const std::string& homeRoot, const HomeIdentity& atStart);

// Fails with "the tool is missing: PATH" or "the tool is not executable:
// PATH" (PATH as a launch finds it: through PATH for a bare name, against
// the home root when relative), or "the tool is missing: " and
// resolveExecutable's failure.
Result<> checkTool(const Settings& settings);

// Fails with "the skill document cannot be read: PATH: REASON" unless
// skillPath opens for reading as a regular file.
Result<> checkSkill(const Settings& settings);

// Each fault of the token file, one message each: "the token file PATH may
// be read by group or others (mode 0644); make it 0600", "the token file
// PATH lies inside the home root, which the tool can read", and the same
// for "/tmp". The place is judged by the path as given (made absolute) and
// by where its links lead. Empty when nothing is wrong or no file is set.
std::vector<std::string> tokenFileFaults(const Settings& settings);

// Logs one line for each fault of the tool, the skill document and the
// token file, prefixed "start-up check: ".
void logStartupChecks(const Settings& settings);

}  // namespace nv
