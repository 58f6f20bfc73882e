#include "http/client_watch.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <limits>
#include <optional>

namespace nv {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::chrono::nanoseconds kTick = std::chrono::seconds(1);
constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max();

// Connections being watched, in every loop.
std::atomic<std::size_t> watchedConnections{0};
// Whether the acceptor last failed for want of descriptors.
std::atomic<bool> acceptStarved{false};

// The most descriptors the service may open now.
std::size_t descriptorLimit() {
  rlimit given{};
  if (::getrlimit(RLIMIT_NOFILE, &given) != 0 || given.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(given.rlim_cur);
}

// Whether the acceptor has found no descriptor left, or connections hold
// three quarters of them.
bool descriptorsShort() {
  return acceptStarved.load(std::memory_order_relaxed) ||
         watchedConnections.load(std::memory_order_relaxed) >= descriptorLimit() / 4 * 3;
}

// The ticks that make up `limit`, rounded up; kNever for a limit too long to
// count in ticks.
std::uint32_t ticksFor(std::chrono::nanoseconds limit) {
  const std::int64_t tick = kTick.count();
  const std::int64_t ticks = limit.count() / tick + (limit.count() % tick != 0 ? 1 : 0);
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ticks, 1, kNever));
}

std::size_t slot(ClientWait wait) { return static_cast<std::size_t>(wait); }

}  // namespace

// The watches of one event loop and the timer that sweeps them, an Asio
// service of the loop's execution context. The timer runs only while some
// connection is watched, so a loop with no connection has nothing to do.
class ClientWatches final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ClientWatches(asio::execution_context& context) : service(context) {}

  void add(ClientWatch& watch) {
    watches_.push_back(watch);
    if (!timer_) timer_.emplace(watch.socket_.get_executor());
    if (!armed_ && !stopped_) arm();
  }

  // After a watch has left the list.
  void removed() {
    if (watches_.empty() && timer_) timer_->cancel();
  }

 private:
  using List = boost::intrusive::list<
      ClientWatch,
      boost::intrusive::member_hook<ClientWatch, decltype(ClientWatch::hook_), &ClientWatch::hook_>,
      boost::intrusive::constant_time_size<false>>;

  void shutdown() override {
    stopped_ = true;
    timer_.reset();
  }

  void arm() {
    armed_ = true;
    timer_->expires_after(kTick);
    timer_->async_wait([this](error_code ec) {
      armed_ = false;
      if (!ec) {
        const bool shortage = descriptorsShort();
        for (ClientWatch& watch : watches_) watch.tick(shortage);
      }
      if (!watches_.empty() && !stopped_) arm();
    });
  }

  List watches_;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  bool stopped_ = false;
};

asio::execution_context::id ClientWatches::id;

ClientWatch::ClientWatch(Socket& socket, const ClientTimeLimits& limits, ClientWait first)
    : socket_(socket),
      watches_(asio::use_service<ClientWatches>(
          asio::query(socket.get_executor(), asio::execution::context))),
      wait_(first) {
  limitTicks_[slot(ClientWait::nothing)] = kNever;
  limitTicks_[slot(ClientWait::firstRequest)] = ticksFor(limits.header);
  limitTicks_[slot(ClientWait::nextRequest)] = ticksFor(limits.idle);
  limitTicks_[slot(ClientWait::header)] = ticksFor(limits.header);
  limitTicks_[slot(ClientWait::body)] = ticksFor(limits.bodyStall);
  limitTicks_[slot(ClientWait::reply)] = ticksFor(limits.replyStall);
  watchedConnections.fetch_add(1, std::memory_order_relaxed);
  watches_.add(*this);
}

ClientWatch::~ClientWatch() {
  watchedConnections.fetch_sub(1, std::memory_order_relaxed);
  hook_.unlink();
  watches_.removed();
}

void ClientWatch::noteDescriptorShortage(bool short_) {
  acceptStarved.store(short_, std::memory_order_relaxed);
}

void ClientWatch::tick(bool descriptorsShort) {
  if (wait_ == ClientWait::nothing) return;
  if (ticks_ < kNever) ++ticks_;
  std::uint32_t limit = limitTicks_[slot(wait_)];
  if (descriptorsShort && (wait_ == ClientWait::firstRequest || wait_ == ClientWait::nextRequest)) {
    limit = 1;
  }
  if (ticks_ <= limit) return;
  error_code ignored;
  if (wait_ == ClientWait::reply) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
  cut_ = true;
  wait_ = ClientWait::nothing;
}

}  // namespace nv
