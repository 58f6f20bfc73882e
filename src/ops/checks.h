// What the service relies on outside itself, checked without running
// anything: at start (one log line for each fault, the service still
// starts) and for every GET /ready. Each check is a few system calls.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "settings/settings.h"

namespace nv {

// Fails with "home drive is not available: ROOT: REASON" or "home drive is
// not a directory: ROOT" unless `homeRoot` names a directory, and then with
// the home watch's failure (sandbox/home_watch.h) once the drive has been
// replaced under the kernel's rules.
Result<> checkHomeDrive(const std::string& homeRoot);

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
