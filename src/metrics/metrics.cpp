/*
 * Counts events in process-wide atomics and renders them as Prometheus text. The count functions
 * map a path, method or command to an array index through fixed tables, and what is unlisted falls
 * into a shared last slot. writeMetrics walks the same arrays by the same indexes, so the name
 * tables must keep the order of their enumerations. No lock spans a scrape, so figures written
 * together may come from slightly different moments.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace nv::metrics {
namespace {

// Each count stands alone and publishes no other data, so atomicity is enough and no ordering is
// paid for.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Taken as the process starts, before main.
const std::chrono::system_clock::time_point kStartedAt = std::chrono::system_clock::now();

// Positions follow Route: routeOf casts a position back to the enumerator, and writeMetrics takes
// the label from it. A name left out would shift those after it and leave the last one empty,
// without a compile error. "other" must stay last, as the lookup skips the last entry.
constexpr std::array<std::string_view, countOf<Route>()> kRouteNames = {
    "/", "/health", "/skill", "/ready", "/metrics", "/api/files", "/api/mkdir", "/api/cli",
    "/preview", "/mcp", "other"};
constexpr std::array<std::string_view, countOf<RunOutcome>()> kRunOutcomeNames = {
    "exit_zero", "exit_nonzero", "timed_out", "refused", "busy", "failed"};
constexpr std::array<std::string_view, countOf<McpMethod>()> kMcpMethodNames = {
    "initialize", "ping", "tools/list", "tools/call", "resources/list",
    "resources/templates/list", "resources/read", "prompts/list", "prompts/get",
    "completion/complete", "logging/setLevel", "notifications/initialized",
    "notifications/cancelled", "other"};
constexpr std::array<std::string_view, countOf<McpOutcome>()> kMcpOutcomeNames = {
    "answered", "refused", "failed"};
constexpr std::array<std::string_view, countOf<DroppedLine>()> kDroppedLineNames = {
    "invalid", "notification", "not_message", "unpaired_reply", "progress", "too_long",
    "child_request"};
constexpr std::array<std::string_view, countOf<Refusal>()> kRefusalNames = {
    "origin", "host", "token", "screening", "confinement"};

// Row kToolCommands.size() is the extra one that commandIndex returns for an unlisted command, so
// the row is checked before the table is read.
std::string_view commandName(std::size_t row) {
  return row < kToolCommands.size() ? kToolCommands[row].name : std::string_view("other");
}

void appendNumber(std::string& out, double value) {
  char text[32];
  // Seventeen significant digits let a reader recover the exact double: 0.25 prints as 0.25, but
  // 0.1 as 0.10000000000000001. The longest such text, with sign and exponent, has 24 characters
  // and fits the buffer.
  const int n = std::snprintf(text, sizeof text, "%.17g", value);
  out.append(text, static_cast<std::size_t>(n));
}

void appendNumber(std::string& out, std::uint64_t value) { out += std::to_string(value); }
void appendNumber(std::string& out, std::int64_t value) { out += std::to_string(value); }

void family(std::string& out, std::string_view name, std::string_view type,
            std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

template <class Number>
void sample(std::string& out, std::string_view name, std::string_view labels, Number value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out += ' ';
  // The type of Number picks the overload, so integers are written exactly; a double would round
  // some above 2 to the 53rd.
  appendNumber(out, value);
  out += '\n';
}

// A family of one series without labels: its two header lines and its sample.
template <class Number>
void single(std::string& out, std::string_view name, std::string_view type,
            std::string_view help, Number value) {
  family(out, name, type, help);
  sample(out, name, "", value);
}

std::string label(std::string_view name, std::string_view value) {
  // The value is not escaped, so it must hold no quote, backslash or line break; the name tables
  // above meet this.
  return std::string(name) + "=\"" + std::string(value) + "\"";
}

// The process's own figures from /proc/self/stat: CPU seconds (user and
// system) and resident bytes. Zero when the file cannot be read.
struct ProcessStat {
  double cpuSeconds = 0;
  std::uint64_t residentBytes = 0;
};

ProcessStat readProcessStat() {
  std::ifstream file("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold blanks; the fields count from after it.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  // Cutting at the last parenthesis copes with a name that holds one itself: "7 (a) b) S 1" leaves
  // the text from S on, and S is field 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  ProcessStat stat;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Fields 3 onward: utime is field 14, stime 15, rss 24.
  for (int at = 3; fields >> field; ++at) {
    // Both fields are in clock ticks: 250 user and 50 system ticks at 100 a second add up to 3
    // seconds.
    if (at == 14 || at == 15) stat.cpuSeconds += std::stod(field) / ticks;
    if (at == 24) {
      stat.residentBytes = std::stoull(field) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
      break;
    }
  }
  return stat;
}

std::int64_t openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

void writeProcess(std::string& out) {
  const ProcessStat stat = readProcessStat();
  single(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.",
         stat.cpuSeconds);
  single(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
         stat.residentBytes);
  single(out, "process_open_fds", "gauge", "Number of open file descriptors.", openDescriptors());
  // Zeroed first, so that a failed getrlimit reports 0 instead of an indeterminate value.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  single(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
         static_cast<std::uint64_t>(limit.rlim_cur));
  family(out, "process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.");
  sample(out, "process_start_time_seconds", "",
         std::chrono::duration<double>(kStartedAt.time_since_epoch()).count());
}

}  // namespace

void Histogram::observe(std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // The bounds are inclusive, as "le" requires: exactly 0.005 s stops at index 1, while 31 s
  // passes all eleven bounds and lands in index 11, the unbounded bucket. Only that one bucket is
  // raised; write does the adding up.
  std::size_t bucket = 0;
  while (bucket < kBucketBounds.size() && seconds > kBucketBounds[bucket]) ++bucket;
  buckets_[bucket].fetch_add(1, kRelaxed);
  // The sum is unsigned, so a negative duration adds 0; converted as it is, it would add a number
  // near 2 to the 64th.
  sumNanos_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                      kRelaxed);
}

void Histogram::write(std::string& out, std::string_view name, std::string_view labels) const {
  const std::string prefix = labels.empty() ? "" : std::string(labels) + ",";
  const std::string bucketName = std::string(name) + "_bucket";
  // Prometheus buckets count everything up to their bound: stored counts of 2, 1 and 4 are written
  // as 2, 3 and 7.
  std::uint64_t cumulative = 0;
  for (std::size_t at = 0; at < buckets_.size(); ++at) {
    cumulative += buckets_[at].load(kRelaxed);
    std::string bound = "+Inf";
    if (at < kBucketBounds.size()) {
      bound.clear();
      appendNumber(bound, kBucketBounds[at]);
    }
    sample(out, bucketName, prefix + label("le", bound), cumulative);
  }
  sample(out, std::string(name) + "_sum", labels,
         static_cast<double>(sumNanos_.load(kRelaxed)) / 1e9);
  // Reusing the running total makes _count equal the +Inf bucket even while other threads observe;
  // a fresh read of the buckets could differ.
  sample(out, std::string(name) + "_count", labels, cumulative);
}

Route routeOf(std::string_view path) {
  // All paths below /mcp/ share one series, so what follows the slash adds none; "/mcp" itself is
  // matched by the table.
  if (path.starts_with("/mcp/")) return Route::mcp;
  for (std::size_t at = 0; at + 1 < kRouteNames.size(); ++at) {
    if (path == kRouteNames[at]) return static_cast<Route>(at);
  }
  // "/index.html" counts together with "/". Matching is otherwise exact, so "/api/files/x" and
  // "/health/" are other.
  return path == "/index.html" ? Route::index : Route::other;
}

McpMethod mcpMethodOf(std::string_view method) {
  // Stops before the last name because a miss returns other anyway, even for the text "other"
  // itself.
  for (std::size_t at = 0; at + 1 < kMcpMethodNames.size(); ++at) {
    if (method == kMcpMethodNames[at]) return static_cast<McpMethod>(at);
  }
  return McpMethod::other;
}

std::size_t commandIndex(std::string_view command) {
  for (std::size_t at = 0; at < kToolCommands.size(); ++at) {
    if (kToolCommands[at].name == command) return at;
  }
  // One past the last row is still a valid index, as toolRuns has kCommands rows, one more than
  // the table.
  return kToolCommands.size();
}

Counters& counters() {
  static Counters all;
  return all;
}

ToolRunInFlight::ToolRunInFlight() : start_(std::chrono::steady_clock::now()) {
  counters().toolRunsInFlight.fetch_add(1, kRelaxed);
}

ToolRunInFlight::~ToolRunInFlight() {
  counters().toolRunsInFlight.fetch_sub(1, kRelaxed);
  counters().toolRunSeconds.observe(std::chrono::steady_clock::now() - start_);
}

void countRequest(std::string_view path, unsigned status, std::chrono::nanoseconds elapsed) {
  const std::size_t route = index(routeOf(path));
  // 404 gives 4 and so index 3, which writeMetrics labels 4xx. The clamp keeps odd statuses inside
  // the five columns: 0 counts as 1xx and 700 as 5xx.
  const std::size_t statusClass = std::clamp<unsigned>(status / 100, 1, 5) - 1;
  bump(counters().requests[route][statusClass]);
  counters().requestSeconds[route].observe(elapsed);
}

void countToolRun(std::string_view command, RunOutcome outcome) {
  bump(counters().toolRuns[commandIndex(command)][index(outcome)]);
}

void countMcpMessage(std::string_view method, McpOutcome outcome) {
  bump(counters().mcpMessages[index(mcpMethodOf(method))][index(outcome)]);
}

std::string writeMetrics(const ScrapeFacts& facts) {
  const Counters& c = counters();
  std::string out;
  out.reserve(64 * 1024);

  family(out, "nubora_vellix_http_requests_total", "counter",
         "HTTP requests answered, by route and status class.");
  // Each combination is written even at 0, so a series exists before its first event and a scraper
  // sees the step from 0 to 1.
  for (std::size_t route = 0; route < kRouteNames.size(); ++route) {
    for (std::size_t status = 0; status < 5; ++status) {
      sample(out, "nubora_vellix_http_requests_total",
             label("route", kRouteNames[route]) + "," +
                 label("status", std::to_string(status + 1) + "xx"),
             c.requests[route][status].load(kRelaxed));
    }
  }
  family(out, "nubora_vellix_http_request_duration_seconds", "histogram",
         "Time from a request's header to its reply, by route.");
  for (std::size_t route = 0; route < kRouteNames.size(); ++route) {
    c.requestSeconds[route].write(out, "nubora_vellix_http_request_duration_seconds",
                                  label("route", kRouteNames[route]));
  }
  single(out, "nubora_vellix_http_open_connections", "gauge", "Client connections open now.",
         c.openConnections.load(kRelaxed));

  family(out, "nubora_vellix_tool_runs_total", "counter",
         "One-shot tool runs by command and outcome (refused and busy: none started).");
  // Runs to kCommands, not to the table's size, so that the row for unlisted commands is written
  // too.
  for (std::size_t command = 0; command < kCommands; ++command) {
    for (std::size_t outcome = 0; outcome < kRunOutcomeNames.size(); ++outcome) {
      sample(out, "nubora_vellix_tool_runs_total",
             label("command", commandName(command)) + "," +
                 label("outcome", kRunOutcomeNames[outcome]),
             c.toolRuns[command][outcome].load(kRelaxed));
    }
  }
  family(out, "nubora_vellix_tool_run_duration_seconds", "histogram",
         "Time from a one-shot tool process's start to its end.");
  c.toolRunSeconds.write(out, "nubora_vellix_tool_run_duration_seconds", "");
  family(out, "nubora_vellix_admission_wait_seconds", "histogram",
         "Time tool runs and MCP tool calls waited for their document locks and slot.");
  c.admissionWaitSeconds.write(out, "nubora_vellix_admission_wait_seconds", "");
  single(out, "nubora_vellix_tool_runs_in_flight", "gauge", "One-shot tool processes running now.",
         c.toolRunsInFlight.load(kRelaxed));

  family(out, "nubora_vellix_mcp_messages_total", "counter",
         "MCP messages by method (other for unlisted ones) and outcome.");
  for (std::size_t method = 0; method < kMcpMethodNames.size(); ++method) {
    for (std::size_t outcome = 0; outcome < kMcpOutcomeNames.size(); ++outcome) {
      sample(out, "nubora_vellix_mcp_messages_total",
             label("method", kMcpMethodNames[method]) + "," +
                 label("outcome", kMcpOutcomeNames[outcome]),
             c.mcpMessages[method][outcome].load(kRelaxed));
    }
  }
  // The caller measured the figures in facts beforehand; the child counters further down are read
  // from the atomics here.
  single(out, "nubora_vellix_mcp_requests_with_child", "gauge",
         "MCP requests written to the child and not yet answered by it.", facts.mcpWithChild);
  single(out, "nubora_vellix_mcp_requests_cancelled", "gauge",
         "MCP requests cancelled on the child, unanswered, still holding their locks.",
         facts.mcpCancelled);
  single(out, "nubora_vellix_mcp_held_bytes", "gauge",
         "Bytes the MCP messages in flight hold of their memory budget.", facts.mcpBytesHeld);
  single(out, "nubora_vellix_mcp_held_bytes_limit", "gauge",
         "The MCP messages' memory budget in bytes.", facts.mcpBytesLimit);
  single(out, "nubora_vellix_mcp_messages_waiting", "gauge",
         "MCP messages waiting for a place with the child or for a child.", facts.mcpWaiting);
  single(out, "nubora_vellix_mcp_child_starts_total", "counter", "vellix mcp children started.",
         c.mcpChildStarts.load(kRelaxed));
  single(out, "nubora_vellix_mcp_child_ends_total", "counter", "vellix mcp children ended.",
         c.mcpChildEnds.load(kRelaxed));
  single(out, "nubora_vellix_mcp_child_hold_backs_total", "counter",
         "Starts of vellix mcp held back after repeated failures.",
         c.mcpChildHoldBacks.load(kRelaxed));
  family(out, "nubora_vellix_mcp_dropped_lines_total", "counter",
         "Lines of the vellix mcp child that reached no client, by kind.");
  for (std::size_t kind = 0; kind < kDroppedLineNames.size(); ++kind) {
    sample(out, "nubora_vellix_mcp_dropped_lines_total", label("kind", kDroppedLineNames[kind]),
           c.mcpDroppedLines[kind].load(kRelaxed));
  }

  family(out, "nubora_vellix_refusals_total", "counter",
         "Requests and texts refused, by reason.");
  for (std::size_t reason = 0; reason < kRefusalNames.size(); ++reason) {
    sample(out, "nubora_vellix_refusals_total", label("reason", kRefusalNames[reason]),
           c.refusals[reason].load(kRelaxed));
  }

  writeProcess(out);
  family(out, "nubora_vellix_build_info", "gauge", "The service's version; always 1.");
  // The explicit type is needed: a plain int converts equally well to all three appendNumber
  // overloads, and the call would not compile. The version travels as a label because a sample's
  // value can only be a number.
  sample(out, "nubora_vellix_build_info", label("version", facts.version), std::int64_t{1});
  return out;
}

}  // namespace nv::metrics
