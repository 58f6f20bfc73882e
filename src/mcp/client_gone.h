// Waiting for a modern-era caller's outcome while watching its connection:
// in that era a client that closes its connection (or the event stream of
// its reply) before the reply has come cancels its request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "http/request.h"

namespace nv {

namespace client_gone_detail {

// Completes only when cancelled; first calls `onGone` once the client has
// gone.
template <class OnGone>
boost::asio::awaitable<void> reportGone(ClientLink& client, OnGone& onGone) {
  co_await client.closed();
  const boost::asio::cancellation_state state =
      co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
  onGone();
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  boost::system::error_code ignored;
  co_await never.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

}  // namespace client_gone_detail

// The outcome of `work`. Meanwhile, if `client` (may be null: then nothing
// is watched) closes, `onGone` is called, once, and `work` is waited for
// still: onGone must see to it that `work` completes. `client` and `onGone`
// must outlive the awaitable.
template <class T, class OnGone>
boost::asio::awaitable<T> awaitWatchingClient(boost::asio::awaitable<T> work, ClientLink* client,
                                              OnGone& onGone) {
  if (client == nullptr) co_return co_await std::move(work);
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(work) || client_gone_detail::reportGone(*client, onGone));
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::get<0>(std::move(outcome));
  }
}

}  // namespace nv
