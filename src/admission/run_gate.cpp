#include "admission/run_gate.h"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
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

}  // namespace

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

  std::mutex mutex;
  Lock home;
  std::map<std::string, Lock> documents;  // only while held or waited for
  Lock slots;
  std::size_t waiting = 0;
  const std::size_t maxWaiters;
};

struct Admission::Held {
  std::shared_ptr<RunGate::Table> table;
  std::optional<LockMode> home;
  std::vector<std::pair<std::map<std::string, Lock>::iterator, LockMode>> documents;
  bool slot = false;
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

namespace {

enum class Attempt { taken, queued, refused };

using DocumentEntry = std::map<std::string, Lock>::iterator;

// One lock to take: the home's, a document's or the slots'.
struct Step {
  LockMode mode;
  std::string busyMessage;
  std::optional<std::string> documentKey;  // set for a document's lock
  bool slot = false;
};

}  // namespace

RunGate::RunGate(std::size_t maxRuns, std::size_t maxWaiters)
    : table_(std::make_shared<Table>(maxRuns, maxWaiters)) {}

RunGate::~RunGate() = default;

asio::awaitable<Result<Admission>> RunGate::enter(RunNeeds needs, SteadyTime deadline) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;

  // The steps in the one order every run follows.
  std::vector<Step> steps;
  const std::string firstSpelling =
      needs.documents.empty() ? std::string(".") : needs.documents.front().spelling;
  steps.push_back({needs.wholeHome ? LockMode::exclusive : LockMode::shared,
                   "document is busy: " + firstSpelling, std::nullopt});
  std::stable_sort(needs.documents.begin(), needs.documents.end(),
                   [](const DocumentClaim& a, const DocumentClaim& b) { return a.key < b.key; });
  for (DocumentClaim& claim : needs.documents) {
    if (!steps.back().documentKey || *steps.back().documentKey != claim.key) {
      steps.push_back({claim.mode, "document is busy: " + claim.spelling, std::move(claim.key)});
    } else if (claim.mode == LockMode::exclusive) {
      steps.back().mode = LockMode::exclusive;  // one run, one lock: the stronger mode
    }
  }
  if (needs.slot) steps.push_back({LockMode::shared, "tool runs are busy", std::nullopt, true});

  Admission admission;
  admission.held_.reset(new Admission::Held{table_, std::nullopt, {}, false});
  Admission::Held& held = *admission.held_;
  Table& table = *table_;
  const auto record = [&held](const Step& step, const std::optional<DocumentEntry>& entry) {
    if (step.slot) {
      held.slot = true;
    } else if (entry) {
      held.documents.emplace_back(*entry, step.mode);
    } else {
      held.home = step.mode;
    }
  };

  for (Step& step : steps) {
    std::shared_ptr<Waiter> waiter;
    Attempt attempt = Attempt::refused;
    {
      std::lock_guard guard(table.mutex);
      std::optional<DocumentEntry> entry;
      Lock* lock = &table.home;
      if (step.slot) {
        lock = &table.slots;
      } else if (step.documentKey) {
        entry = table.documents.try_emplace(*step.documentKey).first;
        lock = &(*entry)->second;
      }
      if (lock->queue.empty() && lock->admits(step.mode)) {
        lock->take(step.mode);
        attempt = Attempt::taken;
      } else if (table.waiting < table.maxWaiters && std::chrono::steady_clock::now() < deadline) {
        waiter = std::make_shared<Waiter>(executor, *lock, step.mode);
        lock->queue.push_back(waiter);
        ++table.waiting;
        attempt = Attempt::queued;
      }
      // Recorded at once, so that a later failure lets it go with the rest.
      if (attempt == Attempt::taken) record(step, entry);
    }
    if (attempt == Attempt::refused) co_return fail(std::move(step.busyMessage));
    if (attempt == Attempt::taken) continue;

    waiter->timer.expires_at(deadline);
    boost::system::error_code ignored;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    bool granted = false;
    {
      std::lock_guard guard(table.mutex);
      granted = waiter->granted;
      Lock& lock = *waiter->lock;
      if (granted) {
        std::optional<DocumentEntry> entry;
        if (step.documentKey) entry = table.documents.find(*step.documentKey);
        record(step, entry);
      } else {
        // The deadline came first: leave the queue, and let those behind go
        // on if this one was all that held them back.
        std::erase(lock.queue, waiter);
        --table.waiting;
        table.grantWaiting(lock);
        if (step.documentKey && lock.idle()) table.documents.erase(*step.documentKey);
      }
    }
    if (!granted) co_return fail(std::move(step.busyMessage));
  }
  co_return admission;
}

}  // namespace nv
