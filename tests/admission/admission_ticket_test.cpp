// A ticket of a checked run: it takes nothing until it is redeemed, takes
// at once what is free, and otherwise waits its turn at the gate until the
// run's deadline.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>

#include "admission/admit.h"

namespace nv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

RunNeeds writerOf(const std::string& key) {
  return RunNeeds{{DocumentClaim{key, key, LockMode::exclusive, ""}}, false, false};
}

// The ticket redeemed on a loop of its own: "" once admitted, else the
// failure's message.
std::string redeemed(AdmissionTicket ticket) {
  asio::io_context loop;
  auto outcome = asio::co_spawn(
      loop,
      [&ticket]() -> asio::awaitable<std::string> {
        auto admitted = co_await ticket.redeem();
        co_return admitted ? std::string() : admitted.error().message;
      },
      asio::use_future);
  loop.run();
  return outcome.get();
}

TEST(AdmissionTicket, AnEmptyTicketRedeemsToNothingAtOnce) {
  AdmissionTicket ticket;
  EXPECT_TRUE(ticket.tryRedeem());
  EXPECT_EQ(redeemed(std::move(ticket)), "");
}

TEST(AdmissionTicket, ATicketTakesNothingUntilRedeemedAndWaitsNoLongerThanItsDeadline) {
  RunGate gate(1);
  const auto soon = std::chrono::steady_clock::now() + 50ms;
  AdmissionTicket first(gate, writerOf("/d"), soon, "set", "/api/cli");
  AdmissionTicket second(gate, writerOf("/d"), soon, "set", "/api/cli");
  // Holding a ticket holds no lock: both may take the document in turn.
  std::optional<Result<Admission>> held = first.tryRedeem();
  ASSERT_TRUE(held && *held);
  EXPECT_FALSE(second.tryRedeem());
  EXPECT_EQ(redeemed(std::move(second)), "document is busy: /d");
  held.reset();
  EXPECT_EQ(redeemed(std::move(first)), "");
}

}  // namespace
}  // namespace nv
