// The service's counters, in one place, for GET /metrics.
//
// Every count is kept where it happens, on the hot paths of requests, runs
// and MCP messages, so each is one relaxed atomic increment and nothing
// more: no lock, no allocation, no label built from text. Labels come from
// the fixed enumerations below, never from what a client sent, so the set of
// series is bounded. writeMetrics turns them into the Prometheus text format
// when a scrape asks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/tool_commands.h"

namespace nv::metrics {

using Counter = std::atomic<std::uint64_t>;
using Gauge = std::atomic<std::int64_t>;

inline void bump(Counter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// Durations by the buckets of kBucketBounds. Each observation is two
// relaxed increments: its bucket and the sum; the count is the buckets'.
class Histogram {
 public:
  // Upper bounds in seconds, ascending; a last bucket takes the rest.
  static constexpr std::array<double, 11> kBucketBounds = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                           0.25,  0.5,   1,    5,     30};
  void observe(std::chrono::nanoseconds elapsed);
  // Appends the family's _bucket, _sum and _count lines, each series with
  // `labels` ("a=\"b\"" pairs, or empty) before its "le".
  void write(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::array<Counter, kBucketBounds.size() + 1> buckets_{};
  Counter sumNanos_{0};
};

// The route a request reached, by its decoded path; "other" for every path
// the service serves with its catch-all (or refuses).
enum class Route { index, health, skill, ready, metrics, files, mkdir, cli, preview, mcp, other, count };
Route routeOf(std::string_view path);

// How a one-shot tool run ended, or why none started.
enum class RunOutcome { exitZero, exitNonZero, timedOut, refused, busy, failed, count };

// The MCP methods counted by name; every other method is "other".
enum class McpMethod {
  initialize, ping, toolsList, toolsCall, resourcesList, resourcesTemplatesList, resourcesRead,
  promptsList, promptsGet, completionComplete, loggingSetLevel, notificationsInitialized,
  notificationsCancelled, other, count
};
McpMethod mcpMethodOf(std::string_view method);

// What became of an MCP message: answered by the child (or from what it
// answered before), refused by the gateway's screen, or failed on the way
// (busy, late, cancelled, the child's failure).
enum class McpOutcome { answered, refused, failed, count };

// A line of the child's that reached no client.
enum class DroppedLine { invalid, notification, notMessage, unpairedReply, progress, tooLong,
                         childRequest, count };

// Why a request was refused before a handler, or a text before a run.
enum class Refusal { origin, host, token, screening, confinement, count };

// The tool commands by their row in kToolCommands; the last index stands
// for a command the table does not list (an MCP tool's own name).
inline constexpr std::size_t kCommands = kToolCommands.size() + 1;
std::size_t commandIndex(std::string_view command);

template <class E>
constexpr std::size_t index(E value) { return static_cast<std::size_t>(value); }
template <class E>
constexpr std::size_t countOf() { return static_cast<std::size_t>(E::count); }

struct Counters {
  // Requests by route and status class (1xx to 5xx), and their durations.
  std::array<std::array<Counter, 5>, countOf<Route>()> requests{};
  std::array<Histogram, countOf<Route>()> requestSeconds{};
  Gauge openConnections{0};

  std::array<std::array<Counter, countOf<RunOutcome>()>, kCommands> toolRuns{};
  Histogram toolRunSeconds;
  // The time a run (one-shot or MCP call) waited for its locks and slot.
  Histogram admissionWaitSeconds;
  Gauge toolRunsInFlight{0};

  std::array<std::array<Counter, countOf<McpOutcome>()>, countOf<McpMethod>()> mcpMessages{};
  Counter mcpChildStarts{0};
  Counter mcpChildEnds{0};
  Counter mcpChildHoldBacks{0};
  std::array<Counter, countOf<DroppedLine>()> mcpDroppedLines{};

  std::array<Counter, countOf<Refusal>()> refusals{};
};

// The one set of the process.
Counters& counters();

// Observes the time from its construction to its end into `histogram`.
class Timed {
 public:
  explicit Timed(Histogram& histogram)
      : histogram_(histogram), start_(std::chrono::steady_clock::now()) {}
  ~Timed() { histogram_.observe(std::chrono::steady_clock::now() - start_); }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  Histogram& histogram_;
  std::chrono::steady_clock::time_point start_;
};

// A client connection, counted open for as long as this lives.
struct OpenConnection {
  OpenConnection() { counters().openConnections.fetch_add(1, std::memory_order_relaxed); }
  ~OpenConnection() { counters().openConnections.fetch_sub(1, std::memory_order_relaxed); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
};

// A one-shot tool process, counted in flight for as long as this lives (from
// its start to its collection), and that time into toolRunSeconds.
class ToolRunInFlight {
 public:
  ToolRunInFlight();
  ~ToolRunInFlight();
  ToolRunInFlight(const ToolRunInFlight&) = delete;
  ToolRunInFlight& operator=(const ToolRunInFlight&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

// Shorthands for the counts kept on hot paths.
void countRequest(std::string_view path, unsigned status, std::chrono::nanoseconds elapsed);
void countToolRun(std::string_view command, RunOutcome outcome);
void countMcpMessage(std::string_view method, McpOutcome outcome);
inline void countRefusal(Refusal reason) { bump(counters().refusals[index(reason)]); }
inline void countDroppedLine(DroppedLine kind) { bump(counters().mcpDroppedLines[index(kind)]); }

// What only a scrape reads, from outside this module.
struct ScrapeFacts {
  std::string_view version;
  std::int64_t mcpWithChild = 0;  // MCP requests with the child now
  std::int64_t mcpCancelled = 0;  // cancelled on the child, still holding their locks
  std::int64_t mcpWaiting = 0;    // MCP messages waiting for a place or a child
  std::uint64_t mcpBytesHeld = 0;   // of the MCP messages' memory budget
  std::uint64_t mcpBytesLimit = 0;  // that budget's limit
};

// Everything in the Prometheus text format, version 0.0.4: each family with
// its HELP and TYPE lines, then the process's own figures (memory, open
// descriptors, CPU time, start time) read from /proc now, and
// nubora_vellix_build_info. Thread-safe; counts moving meanwhile may or may
// not be in it.
std::string writeMetrics(const ScrapeFacts& facts);

// The content type of that text.
inline constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace nv::metrics
