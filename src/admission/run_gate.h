// Who may start a tool process, and when: reader/writer locks on documents
// and a bound on the one-shot runs that are under way at once.
//
// Every tool write is a read of the whole document and a rename of a new one
// over it, so two writers at once lose one's change; and every one-shot run
// is a whole tool process, so an unbounded flood of them exhausts memory.
// A run therefore enters the gate before its process starts and leaves it
// once that process has ended and been collected:
//   - it first takes a lock on the whole home, shared, except for runs that
//     may touch any document (their lock is exclusive: they wait for every
//     run in flight, and later runs wait for them);
//   - then the lock of each document it may touch, in ascending key order, so
//     that two runs never each hold what the other waits for; readers share a
//     document, a writer has it alone;
//   - and last, for one-shot runs, one of the slots, so that runs queued on a
//     busy document never hold the slots that other documents need.
// Every queue is first come, first served: a waiting writer goes before
// readers that come after it.
//
// The gate is shared by every event loop. Its table is touched under a mutex
// that is held only to update it, never while anything waits; a waiter waits
// on a timer of its own loop and is woken by a post to that loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"
#include "versions/version_store.h"

namespace nv {

enum class LockMode { shared, exclusive };

// One document a run may touch.
struct DocumentClaim {
  std::string key;       // the document's identity: equal keys are one document
  std::string spelling;  // the argument as the client wrote it, for messages
  LockMode mode = LockMode::exclusive;
  std::string path;  // where it leads (absolute) when that is known, for its versions
};

// What a run needs before its process may start.
struct RunNeeds {
  std::vector<DocumentClaim> documents;  // in any order, repeats allowed
  bool wholeHome = false;                // an exclusive lock on the whole home
  bool slot = true;                      // a slot of the bound on one-shot runs
};

class RunGate;

// What an admitted run holds. Everything is let go when the holder is
// destroyed or reset, on any thread. An empty holder holds nothing.
class Admission {
 public:
  Admission() = default;
  Admission(Admission&&) noexcept = default;
  Admission& operator=(Admission&&) noexcept = default;
  ~Admission() = default;

  void reset() { held_.reset(); }

 private:
  friend class RunGate;
  struct Held;
  struct Release {
    void operator()(Held* held) const;
  };
  std::unique_ptr<Held, Release> held_;
};

class RunGate {
 public:
  // At most `maxRuns` (1 or more) slots taken at once, and at most
  // `maxWaiters` requests waiting at once, for documents and slots together.
  // `versions`, when given, keeps the documents that admitted runs hold
  // alone (admission/admit.h); it must outlive the gate.
  RunGate(std::size_t maxRuns, std::size_t maxWaiters = kMaxWaiters,
          VersionStore* versions = nullptr);

  static constexpr std::size_t kMaxWaiters = 1000;
  ~RunGate();
  RunGate(const RunGate&) = delete;
  RunGate& operator=(const RunGate&) = delete;

  // Takes what `needs` names, in the order above, waiting where it must.
  // Must be awaited on a single-threaded executor (an event loop or a
  // strand); the gate must outlive the admission. Whatever is free is taken
  // at once, even after `deadline`; a wait that `deadline` ends, and one
  // that would make more than maxWaiters wait, fails at once with "document
  // is busy: SPELLING" (the spelling of the document waited for; for the
  // lock of the whole home, that of the run's first document, or "." when
  // it names none) or "tool runs are busy". A terminal cancellation of the
  // awaiting coroutine (through its cancellation slot) ends a wait at once:
  // the run leaves the queue it waits in, so that those behind it go on if
  // it was all that held them back, lets go what it took before, and fails
  // with "request cancelled", also when its lock was granted just as the
  // cancellation came. A failure holds nothing.
  boost::asio::awaitable<Result<Admission>> enter(RunNeeds needs, SteadyTime deadline);

  // What enter gives without waiting: the admission when everything `needs`
  // names is free and nobody waits for any of it; else nothing, and nothing
  // is taken (enter then waits its turn). From any thread.
  std::optional<Admission> tryEnter(const RunNeeds& needs);

  // The store of the versions kept before admitted runs; null for none.
  VersionStore* versions() const { return versions_; }

 private:
  friend class Admission;
  struct Table;
  std::shared_ptr<Table> table_;
  VersionStore* versions_ = nullptr;
};

}  // namespace nv
