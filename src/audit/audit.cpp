/*
 * Keeps a process-wide list of the runs underway and writes an audit line when one is finished. An
 * AuditedRun builds its description at construction, enters the list, and leaves it in its
 * destructor; finish() writes the line but leaves the entry in place. The functions that count or
 * log the runs in flight read the same list under the same mutex.
 */
#include "audit/audit.h"

#include <sys/random.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "base/capped_log.h"
#include "base/log.h"
#include "http/duration.h"

namespace nv {
namespace {

// The runs in flight.
struct Registry {
  std::mutex mutex;
  // Plain pointers, valid because a run takes itself out as it is destroyed. In a std::list,
  // erasing one run leaves the iterators held by the others good.
  std::list<const AuditedRun*> runs;
};

Registry& registry() {
  static Registry runs;
  return runs;
}

CappedLog& auditLog() {
  static CappedLog log("audit: ", "audit lines");
  return log;
}

std::uint64_t processSecret() {
  // Drawn once, so a session id keeps its fingerprint until the process ends.
  static const std::uint64_t secret = [] {
    std::uint64_t bits = 0;
    // A call interrupted by a signal gives -1 and is made again, so a partly filled secret is not
    // used.
    while (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    }
    return bits;
  }();
  return secret;
}

// `text` in double quotes, cut at `most` bytes (then "..." inside the
// quotes), with quotes, backslashes and bytes below 0x20 or 0x7f escaped.
void appendQuoted(std::string& out, std::string_view text, std::size_t most) {
  out += '"';
  // `most` bounds the bytes read, not those written: an escaped byte can take four, so 256 bytes
  // may become 1024.
  for (std::size_t at = 0; at < text.size() && at < most; ++at) {
    // Unsigned, since a plain char may be negative from 0x80 up and would then pass for a control
    // character.
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7f) {
      // Backslash, x, two digits and the closing NUL: a newline becomes \x0a, so client text
      // cannot start a new log line.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += static_cast<char>(byte);
    }
  }
  if (text.size() > most) out += "...";
  out += '"';
}

std::string describe(const AuditFacts& facts) {
  std::string text(facts.endpoint);
  text += " command=";
  appendQuoted(text, facts.command, AuditedRun::kMostTextBytes);
  text += " documents=";
  if (facts.documents.empty()) text += '-';
  for (std::size_t at = 0; at < facts.documents.size(); ++at) {
    // With 10 documents, 8 are quoted and ",+2" ends the list.
    if (at == AuditedRun::kMostDocuments) {
      text += ",+" + std::to_string(facts.documents.size() - at);
      break;
    }
    if (at > 0) text += ',';
    appendQuoted(text, facts.documents[at], AuditedRun::kMostTextBytes);
  }
  return text;
}

}  // namespace

std::string sessionFingerprint(std::string_view sessionId) {
  // FNV-1a over the secret's bytes, then the id's, mixed at the end.
  std::uint64_t hash = 14695981039346656037ull;
  const std::uint64_t secret = processSecret();
  const auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 1099511628211ull;
  };
  for (std::size_t at = 0; at < sizeof secret; ++at) mix(static_cast<unsigned char>(secret >> (8 * at)));
  for (char c : sessionId) mix(static_cast<unsigned char>(c));
  // Spreads the last bytes' effect over the whole word, as just the upper 32 bits are printed.
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  hash ^= hash >> 33;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hash >> 32));
  return text;
}

AuditedRun::AuditedRun(AuditFacts facts)
    : description_(describe(facts)),
      session_(std::move(facts.session)),
      start_(std::chrono::steady_clock::now()) {
  Registry& runs = registry();
  std::lock_guard lock(runs.mutex);
  // Entered last, when the members that other threads read through the list are set. The iterator
  // lets the destructor erase the entry without a search.
  listed_ = runs.runs.insert(runs.runs.end(), this);
}

AuditedRun::~AuditedRun() {
  Registry& runs = registry();
  std::lock_guard lock(runs.mutex);
  runs.runs.erase(listed_);
}

void AuditedRun::finish(std::string_view outcome) {
  if (finished_) return;
  finished_ = true;
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  std::string line = description_;
  line += " outcome=";
  line += outcome;
  line += " time=" + formatDuration(elapsed);
  if (!session_.empty()) line += " session=" + session_;
  auditLog().note(line);
}

std::size_t logRunsInFlight(std::string_view prefix) {
  Registry& runs = registry();
  std::lock_guard lock(runs.mutex);
  // Logged with the mutex held: a run's destructor needs it too, so no run can vanish while its
  // description is read.
  for (const AuditedRun* run : runs.runs) logLine(std::string(prefix) + run->description());
  return runs.runs.size();
}

std::size_t runsInFlight() {
  Registry& runs = registry();
  std::lock_guard lock(runs.mutex);
  return runs.runs.size();
}

}  // namespace nv
