// The wake-up slot one parked task waits on. Notify works from any thread and is kept when nobody
// waits yet, so a task can register its parker, re-check its condition and only then wait without
// losing a wake-up. Wakes may be spurious: waiters re-check their condition.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace common::sync {

class Parker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Parker(const boost::asio::any_io_executor& ex) : ch_(ex, 1) {}

  void Notify() { ch_.try_send(boost::system::error_code{}); }

  // Waits for a notification or until `until` (Clock::time_point{} or max: no limit). Returns false
  // when the awaiting operation itself was cancelled.
  boost::asio::awaitable<bool> Wait(Clock::time_point until = {}) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    if (until == Clock::time_point{} || until == Clock::time_point::max()) {
      co_await ch_.async_receive(token);
      co_return !Cancelled(co_await asio::this_coro::cancellation_state);
    }
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, until);
    co_await (ch_.async_receive(token) || timer.async_wait(token));
    co_return !Cancelled(co_await asio::this_coro::cancellation_state);
  }

 private:
  static bool Cancelled(const boost::asio::cancellation_state& st) {
    return st.cancelled() != boost::asio::cancellation_type::none;
  }
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

}  // namespace common::sync
