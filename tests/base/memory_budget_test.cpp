// The memory budget's arithmetic: what fits is taken whole or not at all,
// and every charge gives back exactly what it holds, wherever it has moved.
#include "base/memory_budget.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/chunked_bytes.h"

namespace nv {
namespace {

TEST(MemoryBudget, TakesWhatFitsWholeOrNothing) {
  MemoryBudget budget(100);
  EXPECT_TRUE(budget.tryTake(60));
  EXPECT_FALSE(budget.tryTake(41));
  EXPECT_EQ(budget.held(), 60u);
  EXPECT_TRUE(budget.hasRoomFor(40));
  EXPECT_FALSE(budget.hasRoomFor(41));
  EXPECT_TRUE(budget.tryTake(40));
  EXPECT_FALSE(budget.tryTake(1));
  budget.giveBack(100);
  EXPECT_EQ(budget.held(), 0u);
  // More than the limit never fits, however the sum would wrap.
  EXPECT_FALSE(budget.tryTake(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_FALSE(budget.hasRoomFor(101));
}

TEST(MemoryBudget, AShareHoldsAgainstTheWholeToo) {
  MemoryBudget whole(100);
  MemoryBudget share(60, whole);
  EXPECT_TRUE(share.tryTake(50));
  EXPECT_EQ(whole.held(), 50u);
  EXPECT_FALSE(share.tryTake(11));  // past the share
  EXPECT_TRUE(whole.tryTake(45));
  EXPECT_FALSE(share.tryTake(6));  // within the share, past the whole
  EXPECT_EQ(share.held(), 50u);
  EXPECT_EQ(whole.held(), 95u);
  share.giveBack(50);
  EXPECT_EQ(share.held(), 0u);
  EXPECT_EQ(whole.held(), 45u);
}

TEST(MemoryCharge, GivesBackWhatItHoldsWhereverItHasMoved) {
  MemoryBudget budget(100);
  {
    MemoryCharge first(budget);
    EXPECT_TRUE(first.grow(30));
    EXPECT_FALSE(first.grow(71));
    EXPECT_EQ(first.bytes(), 30u);
    MemoryCharge second(budget);
    EXPECT_TRUE(second.grow(20));
    second.absorb(std::move(first));
    EXPECT_EQ(first.bytes(), 0u);
    EXPECT_EQ(second.bytes(), 50u);
    EXPECT_EQ(budget.held(), 50u);

    // Bytes carry their charge with their blocks.
    ChunkedBytes head("a");
    ChunkedBytes tail("b");
    tail.keepCharge(std::move(second));
    head.appendBlocksOf(std::move(tail));
    EXPECT_EQ(budget.held(), 50u);
    MemoryCharge taken = head.takeCharge();
    EXPECT_EQ(taken.bytes(), 50u);
    taken.reset();
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_TRUE(taken.grow(10));
  }
  EXPECT_EQ(budget.held(), 0u);
  // Without a budget a charge only counts.
  MemoryCharge free;
  EXPECT_TRUE(free.grow(std::numeric_limits<std::uint64_t>::max()));
}

}  // namespace
}  // namespace nv
