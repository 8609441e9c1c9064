// The wake-up slot one parked task waits on. Notify works from any thread and is kept when nobody
// waits yet, so a task can register its parker, re-check its condition and only then wait without
// losing a wake-up. Wakes may be spurious: waiters re-check their condition.
//
// A wake is deferred to the waiter's executor: notified from an engine thread, the waiter runs on
// that thread once the notifier's handler returns, instead of an idle thread being woken for it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace common::sync {

class Parker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Parker(const boost::asio::any_io_executor& ex);
  ~Parker();
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  void Notify();

  // Waits for a notification or until `until` (Clock::time_point{} or max: no limit). Returns false
  // when the awaiting operation itself was cancelled.
  boost::asio::awaitable<bool> Wait(Clock::time_point until = {});

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace common::sync
