// One-shot runs of the document tool under a time limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "settings/settings.h"

namespace nv {

// The outcome of one finished run.
struct cliResult {
  bool OK = false;            // exactly when ExitCode is 0
  std::int64_t ExitCode = 0;  // the exit status, or -1 when a signal ended the tool
  std::string Stdout;         // everything the tool wrote, byte for byte
  std::string Stderr;
};

// {"ok":...,"exitCode":...,"stdout":...,"stderr":...}: members in this fixed
// order, strings by the service's JSON output rules (bytes that are not valid
// UTF-8 come out as \ufffd).
std::string encodeCliResult(const cliResult& result);

// Runs the tool once with `args` after argument zero, in the launch setting
// of launchTool, standard input at end of input and both outputs captured in
// full, in memory, without a size limit. Must be awaited on the caller's
// executor, which must be single-threaded (an event loop or a strand): every handler of
// the run goes there. `settings` must outlive the call.
//
// The outcome arrives once the tool has exited and both its outputs have
// reached their end, so a background process that keeps them open holds the
// run until it closes them or the limit passes. Fails with the start failure
// ("start /x/vellix: no such file or directory"), with a read or wait
// failure, or, when `limit` passes first (a limit of zero or less passes at
// once, after the start), with "vellix command timed out": the tool and its
// process group (what it started, unless that left the group) are then
// killed, its output dropped, and it is still collected in the background;
// once it has ended, the run lets go of its output pipes even if a process
// outside the group holds their other ends. No thread is used.
boost::asio::awaitable<Result<cliResult>> runVellix(const Settings& settings,
                                                    std::vector<std::string> args,
                                                    std::chrono::nanoseconds limit);

}  // namespace nv
