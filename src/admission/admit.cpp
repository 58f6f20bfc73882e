/*
 * Takes a run from its request to its admission. Operands are resolved and held to the path bound
 * first, and the needs worked out from them go into a ticket. The ticket is then redeemed at the
 * gate, either at once or by waiting up to the run's deadline. Versions are kept only after the
 * gate has admitted the run, and a failure there replaces the admission with an error.
 */
#include "admission/admit.h"

#include <utility>
#include <vector>

#include "admission/document_claims.h"
#include "admission/keep_versions.h"

namespace nv {
namespace {

// Whether the operand's first path leads to something.
bool leadsToSomething(const ResolvedOperand& operand) {
  // An operand without paths, or whose first path did not resolve, counts as leading nowhere.
  if (operand.paths.empty()) return false;
  const auto& whole = operand.paths.front().resolved;
  return whole && whole->exists;
}

}  // namespace

Result<RunNeeds> checkRun(const PathCheck& pathCheck, const std::string& homeRoot,
                          const RunRequest& run) {
  std::vector<ResolvedOperand> resolved;
  resolved.reserve(run.operands.size());
  DiskLook look;
  for (const Operand& operand : run.operands) {
    if (operand.mustExist) {
      // The name as written: a backslash in it is a character of a name.
      const ResolvedOperand named =
          resolveOperand(operand.text, OperandForm::path, operand.spelling, homeRoot, look);
      // The bound comes before the existence test, so a name outside it gets the same refusal
      // whether or not the file exists.
      if (auto bound = pathCheck.checkOperand(named); !bound) return bound.error();
      if (!leadsToSomething(named)) return fail(ErrorKind::clientInput, "file does not exist");
    }
    // Resolved again in the operand's own form, which may read the text differently, so this
    // result needs its own check.
    resolved.push_back(resolveOperand(operand.text, operand.form, operand.spelling, homeRoot, look));
    if (auto bound = pathCheck.checkOperand(resolved.back()); !bound) return bound.error();
  }
  return runNeedsOf(run.command, resolved, run.slot);
}

AdmissionTicket::AdmissionTicket(RunGate& gate, RunNeeds needs, SteadyTime deadline,
                                 std::string_view command, std::string_view endpoint)
    : gate_(&gate),
      needs_(std::move(needs)),
      deadline_(deadline),
      command_(command),
      endpoint_(endpoint) {}

Result<Admission> AdmissionTicket::keepVersions(const RunNeeds& needs,
                                                Admission admission) const {
  if (auto kept = keepVersionsFor(gate_->versions(), needs, {command_, endpoint_}); !kept) {
    return kept.error();
  }
  return admission;
}

// An empty optional means the gate did not admit the run now. The ticket is unchanged, so redeem()
// can still wait with the same needs.
std::optional<Result<Admission>> AdmissionTicket::tryRedeem() const {
  if (gate_ == nullptr) return Result<Admission>(Admission());
  std::optional<Admission> admitted = gate_->tryEnter(needs_);
  if (!admitted) return std::nullopt;
  return keepVersions(needs_, std::move(*admitted));
}

boost::asio::awaitable<Result<Admission>> AdmissionTicket::redeem() {
  if (gate_ == nullptr) co_return Admission();
  // The gate takes the needs; the versions need only those held alone.
  const RunNeeds kept = gate_->versions() != nullptr ? needs_ : RunNeeds();
  auto admitted = co_await gate_->enter(std::move(needs_), deadline_);
  Result<Admission> done = admitted ? keepVersions(kept, std::move(*admitted)) : admitted.error();
  // The needs were moved away above; without a gate, a later call returns an empty admission
  // instead of entering with them.
  gate_ = nullptr;
  co_return done;
}

Result<AdmissionTicket> checkAdmission(RunGate& gate, const PathCheck& pathCheck,
                                       const std::string& homeRoot, const RunRequest& run) {
  auto needs = checkRun(pathCheck, homeRoot, run);
  if (!needs) return needs.error();
  return AdmissionTicket(gate, std::move(*needs), run.deadline, run.command, run.endpoint);
}

boost::asio::awaitable<Result<Admission>> admit(RunGate& gate, const PathCheck& pathCheck,
                                                const std::string& homeRoot, RunRequest run,
                                                std::vector<std::string>* locked) {
  auto ticket = checkAdmission(gate, pathCheck, homeRoot, run);
  if (!ticket) co_return ticket.error();
  // Must precede redeem(), which moves the needs out; the caller thus has the spellings even when
  // the wait fails.
  if (locked != nullptr) *locked = lockedSpellings(ticket->needs());
  co_return co_await ticket->redeem();
}

}  // namespace nv
