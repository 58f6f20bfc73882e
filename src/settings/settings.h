// The service's settings: values read from the environment once, before
// anything else runs, and read-only from then on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nv {

// How long the server waits for a client, each limit for one kind of wait
// (http/client_watch.h). Waiting for a tool run or for the MCP child is never
// limited by these.
struct ClientTimeLimits {
  // A request's whole header, from its first byte (a new connection's first
  // request: from the accept).
  std::chrono::nanoseconds header = std::chrono::seconds(30);
  // A request body that the server reads and no byte of which arrives.
  std::chrono::nanoseconds bodyStall = std::chrono::seconds(30);
  // A keep-alive connection between requests; shorter while the service is
  // short of descriptors.
  std::chrono::nanoseconds idle = std::chrono::seconds(120);
  // A reply of which the client takes no byte.
  std::chrono::nanoseconds replyStall = std::chrono::seconds(60);
};

struct Settings {
  std::string homeRoot = "/nbrapp/run/mnt/home";  // absolute and clean once main has checked it
  std::string vellixBin = "/nbrapp/pkg/content/bin/vellix";
  std::string skillPath = "/nbrapp/pkg/content/skill/SKILL.md";
  // The IP address literal to listen on (VELLIX_LISTEN_HOST): every
  // interface by default, as the platform needs.
  std::string listenHost = "0.0.0.0";
  std::string listenPort = "26316";
  std::int64_t maxBodyBytes = 2097152;
  std::chrono::nanoseconds defaultTimeout = std::chrono::seconds(180);
  // The most one-shot tool processes at once (VELLIX_MAX_RUNS); at least 1.
  std::size_t maxRuns = 2;
  // The bytes the service may hold for clients at once, over every request
  // body, tool output and reply body (VELLIX_MEMORY_BUDGET). Unbounded
  // here; readSettings gives the default (memoryBudgetFor).
  std::uint64_t memoryBudget = std::numeric_limits<std::uint64_t>::max();
  // The most bytes one run's tool may write to its two outputs together
  // (VELLIX_MAX_OUTPUT); never above memoryBudget. Unbounded here;
  // readSettings gives the default (maxOutputFor).
  std::uint64_t maxOutputBytes = std::numeric_limits<std::uint64_t>::max();
  // The most MCP requests with the `vellix mcp` child at once
  // (VELLIX_MCP_INFLIGHT); at least 1.
  std::size_t mcpInflight = 32;
  // The most bytes of MCP messages the gateway holds for or with the child
  // at once (VELLIX_MCP_MAX_BYTES). Unbounded here; readSettings gives the
  // default (mcpMaxBytesFor).
  std::uint64_t mcpMaxBytes = std::numeric_limits<std::uint64_t>::max();
  // Browser origins, besides the service's own, whose requests are served
  // (exact texts such as "https://nas.example:8443").
  std::vector<std::string> allowedOrigins;
  // Host names served besides the local ones ("*" serves every name). Once
  // not empty, the Host check applies to every request, not only browsers'.
  std::vector<std::string> allowedHosts;
  // Whether the service holds every path to the home root where it resolves,
  // and has the kernel hold it and every tool there too. Only the exact text
  // "off" turns this off, so that a typo never lowers protection.
  bool confine = true;
  // Folders besides the home root that the service and the tool may read and
  // write, and that links in the home may lead to; as given, in order.
  std::vector<std::string> confinePaths;
  // Folders besides the system's, the tool's and its libraries' that the
  // tool may read and execute from (an interpreter's tree); as given.
  std::vector<std::string> confineExecPaths;
  // How long an orderly stop lets running requests finish
  // (VELLIX_STOP_GRACE_SECONDS; below 0 gives 0).
  std::chrono::nanoseconds stopGrace = std::chrono::seconds(10);
  // The file that holds the bearer token (VELLIX_TOKEN_FILE); empty: none.
  std::string tokenFile;
  // The token every request but the open ones must carry, read from
  // tokenFile at start (http/bearer_token.h); empty: no check. It never goes
  // into a log line, a reply or the tool's environment.
  std::string bearerToken;
  // Whether the service keeps the previous version of every document a run
  // may change (versions/version_store.h). Only the exact text "off" of
  // VELLIX_VERSIONS turns this off.
  bool keepVersions = true;
  // Where the versions are kept (VELLIX_VERSIONS_DIR); when unset, the
  // service user's state folder: $XDG_STATE_HOME/nubora-vellix/versions
  // when XDG_STATE_HOME is absolute, else
  // $HOME/.local/state/nubora-vellix/versions; empty when neither is known.
  std::string versionsDir;
  // The most versions kept of one document (VELLIX_VERSIONS_PER_DOCUMENT;
  // below 1 gives the default).
  std::size_t versionsPerDocument = 20;
  // The most bytes all versions take together (VELLIX_VERSIONS_MAX_BYTES);
  // 0: the smaller of 1 GiB and 5 % of the versions' drive, found at start.
  std::uint64_t versionsMaxBytes = 0;
  // How old a version must be before the count may drop it
  // (VELLIX_VERSIONS_MIN_AGE_SECONDS; below 0 gives 0).
  std::chrono::nanoseconds versionsMinAge = std::chrono::minutes(10);
  // VELLIX_HEADER_TIMEOUT_SECONDS, VELLIX_BODY_STALL_SECONDS,
  // VELLIX_IDLE_TIMEOUT_SECONDS and VELLIX_REPLY_STALL_SECONDS.
  ClientTimeLimits clientLimits;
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

// The entries of a comma-separated list, in order, with the blanks and tabs
// around each removed; empty entries are dropped, so "" gives none.
std::vector<std::string> splitList(std::string_view text);

// The number of CPUs the process may run on: those of its affinity mask,
// which a cpuset or `taskset` narrows below the machine's; at least 1.
std::size_t usableCpus();

// The bound on one-shot runs for a VELLIX_MAX_RUNS value read by envInt: the
// value when it is 1 or more, else usableCpus(), at least 2.
std::size_t maxRunsFor(std::int64_t setting);

// The memory budget for a VELLIX_MEMORY_BUDGET value read by envInt: the
// value when it is 1 or more, else a quarter of the machine's memory.
std::uint64_t memoryBudgetFor(std::int64_t setting);

// The largest output of one run for a VELLIX_MAX_OUTPUT value read by
// envInt: the value when it is 1 or more, else a quarter of `budget`; never
// above `budget`.
std::uint64_t maxOutputFor(std::int64_t setting, std::uint64_t budget);

// The bound on the bytes of MCP messages for a VELLIX_MCP_MAX_BYTES value
// read by envInt: the value when it is 1 or more, else half of `budget`;
// never above `budget`.
std::uint64_t mcpMaxBytesFor(std::int64_t setting, std::uint64_t budget);

// The entries of a colon-separated list, in order and as written; empty
// entries are dropped.
std::vector<std::string> splitColonList(std::string_view text);

// Reads the settings from the environment: the six of the table in its
// order, then the two lists VELLIX_ALLOWED_ORIGINS and VELLIX_ALLOWED_HOSTS,
// then VELLIX_CONFINE and the colon-separated VELLIX_CONFINE_PATHS and
// VELLIX_CONFINE_EXEC_PATHS, then VELLIX_MAX_RUNS, VELLIX_LISTEN_HOST,
// VELLIX_TOKEN_FILE, VELLIX_MCP_INFLIGHT (a value below 1 gives the
// default), VELLIX_MEMORY_BUDGET, VELLIX_MAX_OUTPUT, VELLIX_MCP_MAX_BYTES
// and VELLIX_STOP_GRACE_SECONDS, then the four client time limits in seconds (a
// value below 1 gives the default; one too large to hold in nanoseconds, the
// longest duration), then VELLIX_VERSIONS, VELLIX_VERSIONS_DIR (or its
// default), VELLIX_VERSIONS_PER_DOCUMENT, VELLIX_VERSIONS_MAX_BYTES and
// VELLIX_VERSIONS_MIN_AGE_SECONDS. Nothing is checked here: see listenAddress and
// readBearerToken.
Settings readSettings();

// The address to listen on as logs show it: "HOST:PORT", an IPv6 host in
// brackets ("[::1]:26316"). Fails with "VELLIX_LISTEN_HOST is not an IP
// address: HOST" unless `host` is an IPv4 literal in dotted-decimal form or
// an IPv6 literal (no zone, no brackets). The port is not checked.
Result<std::string> listenAddress(const std::string& host, std::string_view port);

// Whether `host`, an address that listenAddress accepts, reaches this
// machine only: 127.0.0.0/8, ::1, or an IPv4-mapped 127.x.x.x.
bool isLoopbackAddress(const std::string& host);

// Makes `root` absolute against the working directory and cleans it
// lexically; symbolic links are not resolved. Fails only when the working
// directory cannot be determined.
Result<std::string> absoluteHomeRoot(std::string_view root);

// Checks that the absolute home root names an existing directory, following
// symbolic links. The error is the fatal start-up line to log.
Result<> checkHomeRoot(const std::string& absoluteRoot);

}  // namespace nv
