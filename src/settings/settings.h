// The service's settings: six values read from the environment once, before
// anything else runs, and read-only from then on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nv {

struct Settings {
  std::string homeRoot = "/nbrapp/run/mnt/home";  // absolute and clean after prepareHomeRoot
  std::string vellixBin = "/nbrapp/pkg/content/bin/vellix";
  std::string skillPath = "/nbrapp/pkg/content/skill/SKILL.md";
  std::string listenPort = "26316";
  std::int64_t maxBodyBytes = 2097152;
  std::chrono::nanoseconds defaultTimeout = std::chrono::seconds(180);
};

// The value of environment variable `name`, or `fallback` when it is unset or
// empty. The value is taken unchanged, blanks included.
std::string env(const char* name, std::string_view fallback);

// The variable parsed as a base-10 signed 64-bit integer: an optional sign,
// one or more ASCII digits, nothing else. Unset, empty, unparsable or out of
// range gives `fallback`, silently.
std::int64_t envInt(const char* name, std::int64_t fallback);

// Parses `text` by the rule of envInt; false when it does not parse.
bool parseInt64(std::string_view text, std::int64_t& out);

// `seconds` as nanoseconds, clamped to the range of a signed 64-bit count.
std::chrono::nanoseconds secondsToNanos(std::int64_t seconds);

// Reads the six settings from the environment, in the order of the table.
Settings readSettings();

// Makes `root` absolute against the working directory and cleans it
// lexically; symbolic links are not resolved. Fails only when the working
// directory cannot be determined.
Result<std::string> absoluteHomeRoot(std::string_view root);

// Checks that the absolute home root names an existing directory, following
// symbolic links. The error is the fatal start-up line to log.
Result<> checkHomeRoot(const std::string& absoluteRoot);

}  // namespace nv
