// One-shot runs of the document tool under a time limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/chunked_bytes.h"
#include "base/deadline.h"
#include "base/error.h"
#include "admission/run_gate.h"
#include "settings/settings.h"

namespace nv {

// The form in which a run keeps what the tool writes.
enum class OutputForm {
  raw,         // the bytes as written
  jsonString,  // a JSON string literal of them by the JSON output rules, quotes
               // included, encoded as they arrive so that they are held once
};

// The standard error of a run ended because its output was too large.
inline constexpr std::string_view kOutputTooLarge = "vellix output too large";

// The outcome of one finished run.
struct cliResult {
  bool OK = false;            // exactly when ExitCode is 0
  std::int64_t ExitCode = 0;  // the exit status, or -1 when a signal ended the tool
  ChunkedBytes Stdout;        // everything the tool wrote, in the form asked for
  ChunkedBytes Stderr;
  // Not part of the encoded result: the run was ended because the memory
  // budget had no room for its output, most of it held for others, so the
  // same run may succeed a moment later.
  bool budgetSpent = false;
};

// {"ok":...,"exitCode":...,"stdout":...,"stderr":...}: members in this fixed
// order, strings by the service's JSON output rules (bytes that are not valid
// UTF-8 come out as \ufffd). `form` is the form of result's outputs; their
// blocks are taken over, not copied, when they are JSON strings already.
ChunkedBytes encodeCliResult(cliResult result, OutputForm form);

// Runs the tool once with `args` after argument zero, in the launch setting
// of launchTool, standard input at end of input and both outputs captured in
// memory, in `form`, charged to the service's memory budget
// (base/memory_budget.h) as they arrive. Must be awaited on the caller's
// executor, which must be single-threaded (an event loop or a strand): every handler of
// the run goes there. `settings` must outlive the call.
//
// The outcome arrives once the tool has exited and both its outputs have
// reached their end, so a background process that keeps them open holds the
// run until it closes them or the deadline passes. Fails with "tool runs are
// busy" (busy) when the budget is spent before the start, with the start
// failure ("start /x/vellix: no such file or directory"), with a read or wait
// failure, or, when `deadline` passes first (a deadline already passed passes
// at once, after the start), with "vellix command timed out": the tool and
// its process group (what it started, unless that left the group) are then
// killed, its output dropped, and it is still collected in the background;
// once it has ended, the run lets go of its output pipes even if a process
// outside the group holds their other ends. No thread is used.
//
// The run is ended at once, its tool killed and its output dropped as at a
// time-out, when the bytes the tool has written pass
// settings.maxOutputBytes (a cliResult with exit code -1, empty stdout and
// kOutputTooLarge as stderr), when the budget has no room for them (the
// same, with budgetSpent set), and when an allocation of the run fails
// (internal: "the service ran out of memory").
//
// `admission` (what the run holds of the gate, see run_gate.h) is let go
// only once the tool has ended and been collected, also after a time-out.
boost::asio::awaitable<Result<cliResult>> runVellix(const Settings& settings,
                                                    std::vector<std::string> args,
                                                    SteadyTime deadline, OutputForm form,
                                                    Admission admission);

}  // namespace nv
