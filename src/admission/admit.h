// The one admission step before any tool run: where its operands lead, and
// its turn at the gate.
//
// /api/cli, /preview and MCP tool calls all come through here, so that a
// document has one name for its lock and for the check of where it leads,
// however a client spells it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admission/run_gate.h"
#include "base/deadline.h"
#include "base/error.h"
#include "sandbox/path_check.h"
#include "sandbox/tool_args.h"

namespace nv {

// One text of a run that may name files.
struct Operand {
  std::string_view text;      // as the tool is given it
  std::string_view spelling;  // as the client wrote it, for messages
  OperandForm form = OperandForm::argument;
  bool mustExist = false;     // the run is refused unless the text, as one path, leads somewhere
};

// What a run asks of the gate. The views must outlive the admission step.
struct RunRequest {
  std::string_view command;  // the command word, or an MCP call's effective command
  std::span<const Operand> operands;
  bool slot = true;  // a one-shot process, which takes one of the bounded slots
  SteadyTime deadline;
  std::string_view endpoint;  // where the run came in, for the versions it keeps
};

// Resolves each operand once as the tool takes it (resolveOperand against
// `homeRoot`, all of them through one DiskLook), checks that every path it
// names leads where `pathCheck` admits, and gives the run's needs
// (runNeedsOf). An operand that must exist is first read as the one path it
// is written as, a backslash being part of a name there: that path is
// checked, then whether it exists ("file does not exist", asked only after
// the check so that nothing outside is revealed), before the reading as the
// tool takes it (a backslash as "/") is checked in its turn. Failures are
// the client's. Reads the file system; thread-safe.
Result<RunNeeds> checkRun(const PathCheck& pathCheck, const std::string& homeRoot,
                          const RunRequest& run);

// A run that has passed checkRun and has yet to take its turn at the gate:
// its needs, the gate and the run's deadline, so that whoever carries the
// run on (the MCP bridge, which queues calls of its own) redeems it when
// the run's turn comes, without knowing the gate. An empty ticket (default
// made) stands for a message that runs nothing and redeems to an empty
// Admission at once. The gate must outlive the ticket and what it redeems.
//
// Once the gate has granted the run its locks, and before the run may
// start, the documents it holds alone are kept as versions in the gate's
// store (keepVersionsFor, with the run's command word and `endpoint`); a
// version that cannot be kept fails the redemption, its locks let go.
class AdmissionTicket {
 public:
  AdmissionTicket() = default;
  AdmissionTicket(RunGate& gate, RunNeeds needs, SteadyTime deadline, std::string_view command,
                  std::string_view endpoint);

  // Whether the ticket stands for a message that runs nothing.
  bool empty() const { return gate_ == nullptr; }

  // The admission when everything the run needs is free now
  // (RunGate::tryEnter) and its versions are kept; a failure of those; or
  // nothing when the run must wait, nothing being taken. From any thread;
  // the ticket stays redeemable when it gives nothing.
  std::optional<Result<Admission>> tryRedeem() const;

  // What the run needs of the gate.
  const RunNeeds& needs() const { return needs_; }

  // Enters the gate before the deadline (RunGate::enter, whose failures
  // are busy ones, and whose wait a terminal cancellation of the awaiting
  // coroutine ends with "request cancelled"). Must be awaited on a
  // single-threaded executor; redeems the ticket once, leaving it empty.
  boost::asio::awaitable<Result<Admission>> redeem();

 private:
  Result<Admission> keepVersions(const RunNeeds& needs, Admission admission) const;

  RunGate* gate_ = nullptr;
  RunNeeds needs_;
  SteadyTime deadline_{};
  std::string command_;
  std::string endpoint_;
};

// checkRun, as a ticket for `gate` with `run.deadline`.
Result<AdmissionTicket> checkAdmission(RunGate& gate, const PathCheck& pathCheck,
                                       const std::string& homeRoot, const RunRequest& run);

// checkAdmission, then the ticket redeemed at once: the one admission step
// of a run that waits for nothing else. `gate` must outlive the admission,
// which the caller lets go once the run's process has been collected.
// `locked`, when given, receives lockedSpellings of the run's needs once
// they are known.
boost::asio::awaitable<Result<Admission>> admit(RunGate& gate, const PathCheck& pathCheck,
                                                const std::string& homeRoot, RunRequest run,
                                                std::vector<std::string>* locked = nullptr);

}  // namespace nv
