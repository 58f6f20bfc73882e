// One audit line per tool run and per MCP tool call: what was run, on which
// documents, how it ended and how long it took. The request line says that
// a request came; this line says what it did.
//
// A line reads
//   audit: /api/cli command=add documents="Reports/a.docx" outcome=exit:0 time=12ms
// and, for MCP, ends with " session=FINGERPRINT". Texts from the client (the
// command, the documents as written) are quoted, their control characters,
// quotes and backslashes escaped, each cut at kMostTextBytes; at most
// kMostDocuments are named, then "+N". Arguments' other text, document
// content, the session id and the token never appear. Lines are capped like
// the other flood-prone lines (base/capped_log.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

struct AuditFacts {
  std::string_view endpoint;           // "/api/cli", "/preview", "/mcp"
  std::string command;                 // the command word as the client wrote it
  std::vector<std::string> documents;  // those locked for it, as the client wrote them
  std::string session;                 // sessionFingerprint of the MCP session; empty: none
};

// A short fingerprint of an MCP session id: 8 hexadecimal digits of a hash
// keyed with a secret of this process, so that the log tells one session's
// calls from another's but never holds, nor lets one confirm, the id.
std::string sessionFingerprint(std::string_view sessionId);

// One run underway, from its admission to its end. While it lives it is
// listed among the runs in flight (for the stop); finish() writes its audit
// line. Pinned in place; any thread.
class AuditedRun {
 public:
  static constexpr std::size_t kMostTextBytes = 256;
  static constexpr std::size_t kMostDocuments = 8;

  explicit AuditedRun(AuditFacts facts);
  ~AuditedRun();
  AuditedRun(const AuditedRun&) = delete;
  AuditedRun& operator=(const AuditedRun&) = delete;

  // Writes the audit line with `outcome` (a short word such as "exit:0",
  // "timed_out", "busy", "answered") and the time since construction. Once;
  // later calls do nothing.
  void finish(std::string_view outcome);

  // "/api/cli command=... documents=...": the line's description of the run.
  const std::string& description() const { return description_; }

 private:
  std::string description_;
  std::string session_;
  std::chrono::steady_clock::time_point start_;
  bool finished_ = false;
  std::list<const AuditedRun*>::iterator listed_;
};

// Logs "`prefix`DESCRIPTION" for each run in flight, and gives how many.
// Thread-safe; for a stop that cuts them.
std::size_t logRunsInFlight(std::string_view prefix);

// How many runs are in flight. Thread-safe.
std::size_t runsInFlight();

}  // namespace nv
