#include "admission/run_gate.h"
#include "metrics/metrics.h"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace nv {

namespace asio = boost::asio;

namespace {

struct Waiter;

// One queue of the gate: a document's lock, the home's, or the slots (a lock
// taken only in shared mode whose sharers are bounded).
struct Lock {
  explicit Lock(std::size_t most = std::numeric_limits<std::size_t>::max()) : maxSharers(most) {}

  bool admits(LockMode mode) const {
    if (exclusive) return false;
    return mode == LockMode::shared ? sharers < maxSharers : sharers == 0;
  }
  void take(LockMode mode) {
    if (mode == LockMode::shared) {
      ++sharers;
    } else {
      exclusive = true;
    }
  }
  void give(LockMode mode) {
    if (mode == LockMode::shared) {
      --sharers;
    } else {
      exclusive = false;
    }
  }
  bool idle() const { return sharers == 0 && !exclusive && queue.empty(); }

  std::size_t maxSharers;
  std::size_t sharers = 0;
  bool exclusive = false;
  std::deque<std::shared_ptr<Waiter>> queue;
};

// A request waiting for one lock. It sleeps on a timer of its own loop that
// expires at its deadline; a grant cancels the timer from that loop.
struct Waiter {
  Waiter(const asio::any_io_executor& executor, Lock& waitedFor, LockMode wanted)
      : timer(executor), lock(&waitedFor), mode(wanted) {}

  asio::steady_timer timer;
  Lock* lock;
  LockMode mode;
  bool granted = false;  // under the table's mutex
};

enum class Attempt { taken, queued, refused };

using DocumentEntry = std::map<std::string, Lock>::iterator;

// One lock to take: the home's, a document's or the slots'.
struct Step {
  LockMode mode;
  std::string_view spelling;                 // of the document waited for; empty for a slot
  const std::string* documentKey = nullptr;  // set for a document's lock; in the run's needs
  bool slot = false;
};

std::string busyMessage(const Step& step) {
  if (step.slot) return "tool runs are busy";
  return "document is busy: " + std::string(step.spelling);
}

// The locks of `needs` in the one order every run follows: the home, each
// document once (in its strongest mode) by ascending key, then a slot. The
// steps point into `needs`, which must outlive them.
std::vector<Step> stepsOf(const RunNeeds& needs) {
  std::vector<const DocumentClaim*> byKey;
  byKey.reserve(needs.documents.size());
  for (const DocumentClaim& claim : needs.documents) byKey.push_back(&claim);
  std::stable_sort(byKey.begin(), byKey.end(),
                   [](const DocumentClaim* a, const DocumentClaim* b) { return a->key < b->key; });
  std::vector<Step> steps;
  steps.reserve(byKey.size() + 2);
  steps.push_back({needs.wholeHome ? LockMode::exclusive : LockMode::shared,
                   needs.documents.empty() ? std::string_view(".")
                                           : std::string_view(needs.documents.front().spelling)});
  for (const DocumentClaim* claim : byKey) {
    if (steps.back().documentKey == nullptr || *steps.back().documentKey != claim->key) {
      steps.push_back({claim->mode, claim->spelling, &claim->key});
    } else if (claim->mode == LockMode::exclusive) {
      steps.back().mode = LockMode::exclusive;  // one run, one lock: the stronger mode
    }
  }
  if (needs.slot) steps.push_back({LockMode::shared, {}, nullptr, true});
  return steps;
}

// Whether `lock` may be taken in `mode` now: it admits that mode and nobody
// waits for it.
bool freeNow(const Lock& lock, LockMode mode) { return lock.queue.empty() && lock.admits(mode); }

}  // namespace

struct Admission::Held {
  // Notes a lock taken for `step`; `entry` is its document's, if it is one.
  void note(const Step& step, const std::optional<DocumentEntry>& entry) {
    if (step.slot) {
      slot = true;
    } else if (entry) {
      documents.emplace_back(*entry, step.mode);
    } else {
      home = step.mode;
    }
  }

  std::shared_ptr<RunGate::Table> table;
  std::optional<LockMode> home;
  std::vector<std::pair<DocumentEntry, LockMode>> documents;
  bool slot = false;
};

struct RunGate::Table {
  Table(std::size_t runs, std::size_t waiters)
      : slots(std::max<std::size_t>(runs, 1)), maxWaiters(waiters) {}

  // Gives `lock` to the waiters at the head of its queue that it admits.
  // With `mutex` held.
  void grantWaiting(Lock& lock) {
    while (!lock.queue.empty() && lock.admits(lock.queue.front()->mode)) {
      std::shared_ptr<Waiter> waiter = std::move(lock.queue.front());
      lock.queue.pop_front();
      lock.take(waiter->mode);
      waiter->granted = true;
      --waiting;
      asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
    }
  }

  // The lock `step` names, its document's entry (set in `entry`) made if
  // need be. With `mutex` held.
  Lock& lockOf(const Step& step, std::optional<DocumentEntry>& entry) {
    if (step.slot) return slots;
    if (step.documentKey == nullptr) return home;
    entry = documents.try_emplace(*step.documentKey).first;
    return (*entry)->second;
  }

  // Takes every lock of `steps` into `held` when each is free now; else
  // takes none.
  bool takeAllNow(const std::vector<Step>& steps, Admission::Held& held) {
    std::lock_guard guard(mutex);
    for (const Step& step : steps) {
      if (step.documentKey == nullptr) {
        if (!freeNow(step.slot ? slots : home, step.mode)) return false;
      } else if (const auto found = documents.find(*step.documentKey);
                 found != documents.end() && !freeNow(found->second, step.mode)) {
        return false;
      }
    }
    for (const Step& step : steps) {
      std::optional<DocumentEntry> entry;
      lockOf(step, entry).take(step.mode);
      held.note(step, entry);
    }
    return true;
  }

  // Takes `step`'s lock into `held` when it is free now; else queues
  // `waiter` (made on `executor`) for it, unless the deadline has passed or
  // too many wait already.
  Attempt attempt(const Step& step, Admission::Held& held, const asio::any_io_executor& executor,
                  SteadyTime deadline, std::shared_ptr<Waiter>& waiter) {
    std::lock_guard guard(mutex);
    std::optional<DocumentEntry> entry;
    Lock* lock = &lockOf(step, entry);
    if (freeNow(*lock, step.mode)) {
      lock->take(step.mode);
      // Noted at once, so that a later failure lets it go with the rest.
      held.note(step, entry);
      return Attempt::taken;
    }
    if (waiting >= maxWaiters || std::chrono::steady_clock::now() >= deadline) {
      return Attempt::refused;
    }
    waiter = std::make_shared<Waiter>(executor, *lock, step.mode);
    lock->queue.push_back(waiter);
    ++waiting;
    return Attempt::queued;
  }

  // Once `waiter`'s wait for `step` is over: whether its lock was granted
  // (then noted in `held`). A waiter whose deadline or cancellation came
  // first leaves the queue, and those behind it go on if it was all that
  // held them back.
  bool settle(const std::shared_ptr<Waiter>& waiter, const Step& step, Admission::Held& held) {
    std::lock_guard guard(mutex);
    Lock& lock = *waiter->lock;
    if (waiter->granted) {
      std::optional<DocumentEntry> entry;
      if (step.documentKey != nullptr) entry = documents.find(*step.documentKey);
      held.note(step, entry);
      return true;
    }
    std::erase(lock.queue, waiter);
    --waiting;
    grantWaiting(lock);
    if (step.documentKey != nullptr && lock.idle()) documents.erase(*step.documentKey);
    return false;
  }

  std::mutex mutex;
  Lock home;
  std::map<std::string, Lock> documents;  // only while held or waited for
  Lock slots;
  std::size_t waiting = 0;
  const std::size_t maxWaiters;
};

void Admission::Release::operator()(Held* held) const {
  std::unique_ptr<Held> owned(held);
  RunGate::Table& table = *held->table;
  std::lock_guard guard(table.mutex);
  if (held->slot) {
    table.slots.give(LockMode::shared);
    table.grantWaiting(table.slots);
  }
  for (auto it = held->documents.rbegin(); it != held->documents.rend(); ++it) {
    Lock& lock = it->first->second;
    lock.give(it->second);
    table.grantWaiting(lock);
    if (lock.idle()) table.documents.erase(it->first);
  }
  if (held->home) {
    table.home.give(*held->home);
    table.grantWaiting(table.home);
  }
}

RunGate::RunGate(std::size_t maxRuns, std::size_t maxWaiters, VersionStore* versions)
    : table_(std::make_shared<Table>(maxRuns, maxWaiters)), versions_(versions) {}

RunGate::~RunGate() = default;

std::optional<Admission> RunGate::tryEnter(const RunNeeds& needs) {
  Admission admission;
  admission.held_.reset(new Admission::Held{table_, std::nullopt, {}, false});
  if (!table_->takeAllNow(stepsOf(needs), *admission.held_)) return std::nullopt;
  return admission;
}

asio::awaitable<Result<Admission>> RunGate::enter(RunNeeds needs, SteadyTime deadline) {
  const metrics::Timed waited(metrics::counters().admissionWaitSeconds);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  const auto cancelled = [&cancellation] {
    return cancellation.cancelled() != asio::cancellation_type::none;
  };
  Admission admission;
  admission.held_.reset(new Admission::Held{table_, std::nullopt, {}, false});
  const std::vector<Step> steps = stepsOf(needs);
  for (const Step& step : steps) {
    std::shared_ptr<Waiter> waiter;
    const Attempt attempt = table_->attempt(step, *admission.held_, executor, deadline, waiter);
    if (attempt == Attempt::taken) continue;
    if (attempt == Attempt::queued) {
      // The timer's wait is bound to the coroutine's cancellation slot, so a
      // cancellation ends it as a grant or the deadline does.
      if (!cancelled()) {
        waiter->timer.expires_at(deadline);
        boost::system::error_code ignored;
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      const bool granted = table_->settle(waiter, step, *admission.held_);
      // Whatever was granted goes back with the admission.
      if (cancelled()) co_return fail(ErrorKind::cancelled, "request cancelled");
      if (granted) continue;
    }
    co_return fail(ErrorKind::busy, busyMessage(step));
  }
  co_return admission;
}

}  // namespace nv
