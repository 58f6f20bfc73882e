// The one admission step before any tool run: where its operands lead, and
// its turn at the gate.
//
// /api/cli, /preview and MCP tool calls all come through here, so that a
// document has one name for its lock and for the check of where it leads,
// however a client spells it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admission/run_gate.h"
#include "base/deadline.h"
#include "base/error.h"
#include "confine/path_check.h"
#include "sandbox/tool_args.h"

namespace nv {

// One text of a run that may name files.
struct Operand {
  std::string_view text;      // as the tool is given it
  std::string_view spelling;  // as the client wrote it, for messages
  OperandForm form = OperandForm::argument;
  bool mustExist = false;     // the run is refused unless the text as a whole leads somewhere
};

// What a run asks of the gate. The views must outlive the admission step.
struct RunRequest {
  std::string_view command;  // the command word, or an MCP call's effective command
  std::span<const Operand> operands;
  bool slot = true;  // a one-shot process, which takes one of the bounded slots
  SteadyTime deadline;
};

// Resolves each operand once as the tool takes it (resolveOperand against
// `homeRoot`, all of them through one DiskLook), checks that every path it names leads where `pathCheck`
// admits and, for an operand that must exist, that it does ("file does not
// exist", asked only after the check so that nothing outside is revealed),
// and gives the run's needs (runNeedsOf). Failures are the client's. Reads
// the file system; thread-safe.
Result<RunNeeds> checkRun(const PathCheck& pathCheck, const std::string& homeRoot,
                          const RunRequest& run);

// checkRun, then enters `gate` with the needs before `run.deadline`
// (RunGate::enter: its failures are busy ones). Must be awaited on a
// single-threaded executor; `gate` must outlive the admission, which the
// caller lets go once the run's process has been collected. `locked`, when
// given, receives lockedSpellings of the needs once they are known.
boost::asio::awaitable<Result<Admission>> admit(RunGate& gate, const PathCheck& pathCheck,
                                                const std::string& homeRoot, RunRequest run,
                                                std::vector<std::string>* locked = nullptr);

}  // namespace nv
