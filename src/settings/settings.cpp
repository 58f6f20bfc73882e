/*
 * Turns environment variables into one filled Settings value, and holds the start-up checks of the
 * listen address and the home root. readSettings takes each text through env or envInt and hands
 * it to the small parsers here. A number that does not parse quietly becomes its fallback, often
 * 0, which maxRunsFor, memoryBudgetFor and their kin take as a request to choose a value
 * themselves. The memory budget has to be settled before the output and MCP bounds, which are
 * shares of it. The checks report through Result instead.
 */
#include "settings/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/path_clean.h"

namespace nv {

std::string env(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // The returned string is a copy, so a later change of the environment does not reach it.
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

bool parseInt64(std::string_view text, std::int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign is refused here; a second one, as in "+-5", fails the digit test below.
  if (text.empty()) return false;
  // Accumulate toward the negative side, which holds one more value.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division truncates toward
    // zero, which for these negative numbers rounds up to the smallest value that still fits. With
    // value -922337203685477580, digit 8 passes and gives exactly kMin, while digit 9 makes the
    // limit -922337203685477579 and is refused.
    if (value < (kMin + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    // 9223372036854775808 without a minus has no positive counterpart in 64 bits, and negating
    // kMin would overflow.
    if (value == kMin) return false;
    value = -value;
  }
  // Written only on success, so a caller's variable keeps its value when the text is refused.
  out = value;
  return true;
}

std::int64_t envInt(const char* name, std::int64_t fallback) {
  const char* value = std::getenv(name);
  // Only unset needs a test here: parseInt64 refuses an empty text itself.
  if (value == nullptr) return fallback;
  std::int64_t parsed = 0;
  return parseInt64(value, parsed) ? parsed : fallback;
}

std::chrono::nanoseconds secondsToNanos(std::int64_t seconds) {
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The limits are divided rather than the seconds multiplied, so the test cannot overflow.
  // 9223372036 seconds still fit; 9223372037 give the longest duration.
  if (seconds > kMax / kPerSecond) return std::chrono::nanoseconds(kMax);
  if (seconds < kMin / kPerSecond) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(seconds * kPerSecond);
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> entries;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    // Moves past the comma before the entry is looked at, so that the continue below cannot loop
    // on the same entry. " a , ,b" gives "a" and "b".
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t first = entry.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    // A character other than a blank or tab exists by now, so find_last_not_of cannot return npos.
    entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
    entries.emplace_back(entry);
  }
  return entries;
}

std::size_t usableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // A failed call counts as 0 CPUs, which the next line raises to 1.
  const int allowed = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  return static_cast<std::size_t>(std::max(allowed, 1));
}

std::size_t maxRunsFor(std::int64_t setting) {
  if (setting >= 1) return static_cast<std::size_t>(setting);
  // The floor of 2 holds only for the chosen value: on one CPU this gives 2, but a setting of 1
  // stays 1.
  return std::max<std::size_t>(usableCpus(), 2);
}

std::uint64_t memoryBudgetFor(std::int64_t setting) {
  if (setting >= 1) return static_cast<std::uint64_t>(setting);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 when it cannot tell; 1 GiB then stands in, and the negative number never
  // reaches the unsigned product below.
  if (pages <= 0 || pageSize <= 0) return std::uint64_t{1} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 4;
}

std::uint64_t maxOutputFor(std::int64_t setting, std::uint64_t budget) {
  // With a budget of 1000, a setting of 4000 gives 1000 and one of 300 stays 300.
  if (setting >= 1) return std::min(static_cast<std::uint64_t>(setting), budget);
  return budget / 4;
}

std::uint64_t mcpMaxBytesFor(std::int64_t setting, std::uint64_t budget) {
  if (setting >= 1) return std::min(static_cast<std::uint64_t>(setting), budget);
  return budget / 2;
}

std::vector<std::string> splitColonList(std::string_view text) {
  std::vector<std::string> entries;
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    // Unlike splitList, blanks are kept, since they may be part of a folder's name.
    if (std::string_view entry = text.substr(0, colon); !entry.empty()) {
      entries.emplace_back(entry);
    }
    text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  }
  return entries;
}

namespace {

// VELLIX_VERSIONS_DIR, or the service user's state folder for versions.
std::string defaultVersionsDir() {
  if (std::string given = env("VELLIX_VERSIONS_DIR", ""); !given.empty()) return given;
  const std::string state = env("XDG_STATE_HOME", "");
  // A relative XDG_STATE_HOME is passed over as if unset, and HOME is tried next. The explicit
  // variable above is taken even when relative.
  if (!state.empty() && state.front() == '/') return state + "/nubora-vellix/versions";
  const std::string home = env("HOME", "");
  if (!home.empty() && home.front() == '/') return home + "/.local/state/nubora-vellix/versions";
  return "";
}

}  // namespace

Settings readSettings() {
  // Stays untouched as the source of fallbacks, so the defaults are written once, in the struct.
  Settings defaults;
  Settings s;
  s.homeRoot = env("VELLIX_HOME_ROOT", defaults.homeRoot);
  s.vellixBin = env("VELLIX_BIN", defaults.vellixBin);
  s.skillPath = env("VELLIX_NUBORA_SKILL", defaults.skillPath);
  s.listenPort = env("PORT", defaults.listenPort);
  s.maxBodyBytes = envInt("VELLIX_MAX_BODY", defaults.maxBodyBytes);
  s.defaultTimeout = secondsToNanos(envInt("VELLIX_TIMEOUT_SECONDS", 180));
  s.allowedOrigins = splitList(env("VELLIX_ALLOWED_ORIGINS", ""));
  s.allowedHosts = splitList(env("VELLIX_ALLOWED_HOSTS", ""));
  s.confine = env("VELLIX_CONFINE", "") != "off";
  s.confinePaths = splitColonList(env("VELLIX_CONFINE_PATHS", ""));
  s.confineExecPaths = splitColonList(env("VELLIX_CONFINE_EXEC_PATHS", ""));
  s.maxRuns = maxRunsFor(envInt("VELLIX_MAX_RUNS", 0));
  s.listenHost = env("VELLIX_LISTEN_HOST", defaults.listenHost);
  s.tokenFile = env("VELLIX_TOKEN_FILE", "");
  const std::int64_t inflight =
      envInt("VELLIX_MCP_INFLIGHT", static_cast<std::int64_t>(defaults.mcpInflight));
  s.mcpInflight = inflight >= 1 ? static_cast<std::size_t>(inflight) : defaults.mcpInflight;
  // Must come before the next two lines, which cap their values at this budget or take a share of
  // it.
  s.memoryBudget = memoryBudgetFor(envInt("VELLIX_MEMORY_BUDGET", 0));
  s.maxOutputBytes = maxOutputFor(envInt("VELLIX_MAX_OUTPUT", 0), s.memoryBudget);
  s.mcpMaxBytes = mcpMaxBytesFor(envInt("VELLIX_MCP_MAX_BYTES", 0), s.memoryBudget);
  // A negative grace is none.
  s.stopGrace = secondsToNanos(std::max<std::int64_t>(
      envInt("VELLIX_STOP_GRACE_SECONDS",
             std::chrono::duration_cast<std::chrono::seconds>(defaults.stopGrace).count()),
      0));
  // Unset, unparsable, zero and negative all end below 1 and so give the fallback; no value
  // switches a limit off.
  const auto limit = [](const char* name, std::chrono::nanoseconds fallback) {
    const std::int64_t seconds = envInt(name, 0);
    return seconds >= 1 ? secondsToNanos(seconds) : fallback;
  };
  const ClientTimeLimits& given = defaults.clientLimits;
  s.clientLimits.header = limit("VELLIX_HEADER_TIMEOUT_SECONDS", given.header);
  s.clientLimits.bodyStall = limit("VELLIX_BODY_STALL_SECONDS", given.bodyStall);
  s.clientLimits.idle = limit("VELLIX_IDLE_TIMEOUT_SECONDS", given.idle);
  s.clientLimits.replyStall = limit("VELLIX_REPLY_STALL_SECONDS", given.replyStall);
  s.keepVersions = env("VELLIX_VERSIONS", "") != "off";
  s.versionsDir = defaultVersionsDir();
  const std::int64_t perDocument = envInt("VELLIX_VERSIONS_PER_DOCUMENT", 0);
  if (perDocument >= 1) s.versionsPerDocument = static_cast<std::size_t>(perDocument);
  // Clamped while still signed: -1 cast directly would become a huge unsigned bound instead of 0.
  s.versionsMaxBytes =
      static_cast<std::uint64_t>(std::max<std::int64_t>(envInt("VELLIX_VERSIONS_MAX_BYTES", 0), 0));
  s.versionsMinAge = secondsToNanos(std::max<std::int64_t>(
      envInt("VELLIX_VERSIONS_MIN_AGE_SECONDS",
             std::chrono::duration_cast<std::chrono::seconds>(defaults.versionsMinAge).count()),
      0));
  return s;
}

Result<std::string> listenAddress(const std::string& host, std::string_view port) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return host + ":" + std::string(port);
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    // The brackets keep the address's own colons apart from the one before the port.
    return "[" + host + "]:" + std::string(port);
  }
  return fail(ErrorKind::internal, "VELLIX_LISTEN_HOST is not an IP address: " + host);
}

bool isLoopbackAddress(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

Result<std::string> absoluteHomeRoot(std::string_view root) {
  if (!root.empty() && root.front() == '/') return cleanPath(root);
  std::string cwd;
  // With a null buffer getcwd allocates one of the needed size, which is why it is freed here.
  if (char* dir = ::getcwd(nullptr, 0)) {
    cwd = dir;
    std::free(dir);
  } else {
    return fail(ErrorKind::internal, "getwd: " + osReason(errno));
  }
  return cleanPath(cwd + "/" + std::string(root));
}

Result<> checkHomeRoot(const std::string& absoluteRoot) {
  struct stat st {};
  // stat rather than lstat, so a home root that is a link to a folder passes.
  if (::stat(absoluteRoot.c_str(), &st) != 0) {
    return fail(ErrorKind::internal,
                "Nubora document/home-drive mount is not available at " + absoluteRoot + ": " +
                    systemError(ErrorKind::internal, "stat", absoluteRoot, errno).message);
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(ErrorKind::internal,
                "Nubora document/home-drive mount is not a directory: " + absoluteRoot);
  }
  return {};
}

}  // namespace nv
