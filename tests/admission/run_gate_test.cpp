// The gate on its own: who gets a lock or a slot, in which order, and what
// a wait that cannot be served answers. Requests run as coroutines on two
// event loops, as the service's do.
#include "admission/run_gate.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace nv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr SteadyTime kNever = SteadyTime::max();

DocumentClaim claim(const std::string& key, LockMode mode) { return {key, key, mode, ""}; }
RunNeeds needsOf(std::vector<DocumentClaim> documents, bool slot = false, bool home = false) {
  return RunNeeds{std::move(documents), home, slot};
}

// Two event loops, each with one thread, and the order in which requests
// were admitted.
class GateTest : public ::testing::Test {
 protected:
  GateTest() {
    for (auto& loop : loops_) {
      threads_.emplace_back([&loop] {
        auto guard = asio::make_work_guard(loop);
        loop.run();
      });
    }
  }
  ~GateTest() override {
    for (auto& loop : loops_) loop.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Starts a request on loop `index % 2` that enters with `needs` and, once
  // admitted, notes `name` and holds what it got until `release` is set.
  // The future gives "" once admitted and released, or the gate's message.
  // `cancel`, when given, is bound to the request; emit it on its loop.
  std::future<std::string> request(unsigned index, std::string name, RunNeeds needs,
                                   std::shared_future<void> release,
                                   SteadyTime deadline = kNever,
                                   asio::cancellation_signal* cancel = nullptr) {
    return asio::co_spawn(
        loops_[index % 2],
        [this, name, needs = std::move(needs), release, deadline,
         &gate = gate_]() mutable -> asio::awaitable<std::string> {
          auto admitted = co_await gate->enter(std::move(needs), deadline);
          if (!admitted) co_return admitted.error().message;
          {
            std::lock_guard guard(mutex_);
            order_.push_back(name);
          }
          // Held on the loop without blocking it: polled on a timer.
          asio::steady_timer pause(co_await asio::this_coro::executor);
          while (release.wait_for(0s) != std::future_status::ready) {
            pause.expires_after(5ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
          co_return std::string();
        },
        asio::bind_cancellation_slot(cancel ? cancel->slot() : asio::cancellation_slot(),
                                     asio::use_future));
  }

  std::vector<std::string> order() {
    std::lock_guard guard(mutex_);
    return order_;
  }
  // Waits until `count` requests have been admitted.
  bool admitted(std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
      if (order().size() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Waits until someone waits for what `probe` names: until what it would
  // take at once is refused because of that waiter.
  bool someoneWaitsFor(const RunNeeds& probe) {
    for (int i = 0; i < 2000; ++i) {
      if (!gate_->tryEnter(probe)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::unique_ptr<RunGate> gate_ = std::make_unique<RunGate>(2, 3);
  asio::io_context loops_[2];
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<std::string> order_;
};

TEST_F(GateTest, ReadersShareAndAWaitingWriterGoesBeforeLaterReaders) {
  std::promise<void> first, rest;
  auto reader1 = request(0, "reader1", needsOf({claim("/d", LockMode::shared)}), first.get_future());
  ASSERT_TRUE(admitted(1));
  std::shared_future<void> later = rest.get_future();
  auto writer = request(1, "writer", needsOf({claim("/d", LockMode::exclusive)}), later);
  ASSERT_TRUE(someoneWaitsFor(needsOf({claim("/d", LockMode::shared)})));
  auto reader2 = request(0, "reader2", needsOf({claim("/d", LockMode::shared)}), later);
  // Another document is never held up.
  auto other = request(1, "other", needsOf({claim("/e", LockMode::exclusive)}), later);
  ASSERT_TRUE(admitted(2));
  EXPECT_EQ(order().back(), "other");

  first.set_value();
  ASSERT_TRUE(admitted(3));
  EXPECT_EQ(order()[2], "writer");
  rest.set_value();
  for (auto* done : {&reader1, &writer, &reader2, &other}) EXPECT_EQ(done->get(), "");
  EXPECT_EQ(order(), (std::vector<std::string>{"reader1", "other", "writer", "reader2"}));
}

TEST_F(GateTest, TheWholeHomeWaitsForEveryRunAndLaterRunsWaitForIt) {
  std::promise<void> first, rest;
  std::shared_future<void> later = rest.get_future();
  auto run = request(0, "run", needsOf({claim("/d", LockMode::shared)}), first.get_future());
  ASSERT_TRUE(admitted(1));
  auto batch = request(1, "batch", needsOf({}, false, true), later);
  ASSERT_TRUE(someoneWaitsFor(needsOf({})));
  auto after = request(0, "after", needsOf({claim("/e", LockMode::shared)}), later);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(order().size(), 1u);
  first.set_value();
  rest.set_value();
  for (auto* done : {&run, &batch, &after}) EXPECT_EQ(done->get(), "");
  EXPECT_EQ(order(), (std::vector<std::string>{"run", "batch", "after"}));
}

TEST_F(GateTest, SlotsAreBoundedAndTakenAfterTheDocuments) {
  std::promise<void> hold, rest;
  std::shared_future<void> held = hold.get_future().share();
  auto a = request(0, "a", needsOf({claim("/a", LockMode::exclusive)}, true), held);
  auto b = request(1, "b", needsOf({claim("/b", LockMode::exclusive)}, true), held);
  ASSERT_TRUE(admitted(2));
  // Queued on busy /a, this run takes no slot; the slot goes to c in its
  // turn once one is free.
  auto waitsForA = request(0, "waitsForA", needsOf({claim("/a", LockMode::exclusive)}, true),
                           rest.get_future());
  std::this_thread::sleep_for(200ms);
  auto c = request(1, "c", needsOf({claim("/c", LockMode::exclusive)}, true), held);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(order().size(), 2u);
  hold.set_value();
  ASSERT_TRUE(admitted(4));
  rest.set_value();
  for (auto* done : {&a, &b, &c, &waitsForA}) EXPECT_EQ(done->get(), "");
}

TEST_F(GateTest, AWaitThatCannotBeServedFailsAndLetsOthersGoOn) {
  std::promise<void> hold, rest;
  std::shared_future<void> later = rest.get_future();
  auto reader = request(0, "reader",
                        needsOf({claim("/d", LockMode::shared), claim("/d1", LockMode::shared),
                                 claim("/d2", LockMode::shared)}),
                        hold.get_future());
  ASSERT_TRUE(admitted(1));
  // A writer whose deadline passes while it waits gives up, and the reader
  // queued behind it is let in at once.
  auto writer = request(1, "writer", needsOf({claim("/d", LockMode::exclusive)}), later,
                        std::chrono::steady_clock::now() + 300ms);
  std::this_thread::sleep_for(200ms);
  auto behind = request(0, "behind", needsOf({claim("/d", LockMode::shared)}), later);
  EXPECT_EQ(writer.get(), "document is busy: /d");
  ASSERT_TRUE(admitted(2));
  // A deadline already passed fails at once where it would have to wait.
  EXPECT_EQ(request(1, "late", needsOf({claim("/d", LockMode::exclusive)}), later,
                    std::chrono::steady_clock::now())
                .get(),
            "document is busy: /d");

  // Three may wait at once; the fourth is turned away at once. Each waits
  // for a document of its own, so that each wait can be seen.
  std::vector<std::future<std::string>> waiting;
  for (const char* key : {"/d", "/d1", "/d2"}) {
    waiting.push_back(request(static_cast<unsigned>(waiting.size()), std::string("w") + key,
                              needsOf({claim(key, LockMode::exclusive)}), later));
    ASSERT_TRUE(someoneWaitsFor(needsOf({claim(key, LockMode::shared)})));
  }
  EXPECT_EQ(request(0, "over", needsOf({claim("/d", LockMode::shared)}), later).get(),
            "document is busy: /d");
  hold.set_value();
  rest.set_value();
  for (auto& done : waiting) EXPECT_EQ(done.get(), "");
  EXPECT_EQ(reader.get(), "");
  EXPECT_EQ(behind.get(), "");
}

TEST_F(GateTest, TakingAtOnceTakesAllOrNothingAndNeverPassesAWaiter) {
  std::promise<void> hold, rest;
  std::shared_future<void> later = rest.get_future();
  auto reader = request(0, "reader", needsOf({claim("/d", LockMode::shared)}), hold.get_future());
  ASSERT_TRUE(admitted(1));
  // Shared while only readers hold it; not exclusive.
  EXPECT_TRUE(gate_->tryEnter(needsOf({claim("/d", LockMode::shared)})));
  EXPECT_FALSE(gate_->tryEnter(needsOf({claim("/d", LockMode::exclusive)})));
  auto writer = request(1, "writer", needsOf({claim("/d", LockMode::exclusive)}), later);
  ASSERT_TRUE(someoneWaitsFor(needsOf({claim("/d", LockMode::shared)})));
  // A writer waits: a reader may not pass it, and the free /e it also
  // names is left free.
  EXPECT_FALSE(gate_->tryEnter(
      needsOf({claim("/e", LockMode::exclusive), claim("/d", LockMode::shared)})));
  std::optional<Admission> e = gate_->tryEnter(needsOf({claim("/e", LockMode::exclusive)}));
  EXPECT_TRUE(e);
  EXPECT_FALSE(gate_->tryEnter(needsOf({claim("/e", LockMode::shared)})));
  e.reset();
  EXPECT_TRUE(gate_->tryEnter(needsOf({claim("/e", LockMode::shared)})));
  hold.set_value();
  rest.set_value();
  EXPECT_EQ(reader.get(), "");
  EXPECT_EQ(writer.get(), "");
}

TEST_F(GateTest, ACancelledWaitLeavesItsQueueAndHoldsNothing) {
  std::promise<void> hold, rest;
  std::shared_future<void> later = rest.get_future();
  auto reader = request(0, "reader", needsOf({claim("/d", LockMode::shared)}), hold.get_future());
  ASSERT_TRUE(admitted(1));
  // The writer takes /a, then waits for /d; a reader that comes after it
  // waits behind it.
  asio::cancellation_signal cancel;
  auto writer = request(1, "writer",
                        needsOf({claim("/d", LockMode::exclusive), claim("/a", LockMode::exclusive)}),
                        later, kNever, &cancel);
  ASSERT_TRUE(someoneWaitsFor(needsOf({claim("/d", LockMode::shared)})));
  auto behind = request(0, "behind", needsOf({claim("/d", LockMode::shared)}), later);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(order().size(), 1u);

  asio::post(loops_[1], [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(writer.get(), "request cancelled");
  // The reader behind it goes in beside the first, and /a is free, while
  // the first still holds /d.
  ASSERT_TRUE(admitted(2));
  EXPECT_EQ(order()[1], "behind");
  auto a = request(1, "a", needsOf({claim("/a", LockMode::exclusive)}), later,
                   std::chrono::steady_clock::now());
  EXPECT_TRUE(admitted(3));
  hold.set_value();
  rest.set_value();
  for (auto* done : {&reader, &behind, &a}) EXPECT_EQ(done->get(), "");
}

TEST_F(GateTest, ACancellationThatComesWithTheGrantLetsTheGrantGo) {
  const auto exclusiveD = [] { return needsOf({claim("/d", LockMode::exclusive)}); };
  asio::cancellation_signal cancel;
  asio::io_context& loop = loops_[0];
  auto outcome = asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<std::string> {
        auto first = co_await gate_->enter(exclusiveD(), kNever);
        if (!first) co_return first.error().message;
        std::optional<std::string> waited;
        asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
              auto admitted = co_await gate_->enter(exclusiveD(), kNever);
              waited = admitted ? "admitted" : admitted.error().message;
            },
            asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        asio::steady_timer pause(loop, 100ms);
        co_await pause.async_wait(asio::use_awaitable);
        // In one step on the waiter's loop: its grant, then its cancellation,
        // both before it resumes.
        first->reset();
        cancel.emit(asio::cancellation_type::terminal);
        while (!waited) {
          pause.expires_after(5ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
        // Free again: taken at once, with no time to wait.
        auto again = co_await gate_->enter(exclusiveD(), std::chrono::steady_clock::now());
        co_return *waited + ", then " + (again ? "free" : again.error().message);
      },
      asio::use_future);
  EXPECT_EQ(outcome.get(), "request cancelled, then free");
}

}  // namespace
}  // namespace nv
