// Internal: the queue entry of a task parked on one of the async primitives, and the parking loop
// they share. Included by the primitives' .cpp files only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/sync/parker.h"

namespace common::sync::detail {

struct Waiter {
  Waiter(const boost::asio::any_io_executor& ex, int64_t units, bool is_writer)
      : parker(ex), n(units), writer(is_writer) {}
  Parker parker;
  int64_t n;
  bool writer;
  bool granted = false;  // guarded by the owner's mutex
};
using WaiterPtr = std::shared_ptr<Waiter>;
using WaitQueue = std::deque<WaiterPtr>;

// Hands out what waiters behind an abandoned one may now take; called under the owner's mutex.
using Regrant = std::function<void(std::vector<WaiterPtr>& woken)>;
inline const Regrant& NoRegrant() {
  static const Regrant none = [](std::vector<WaiterPtr>&) {};
  return none;
}

boost::asio::awaitable<WaiterPtr> NewWaiter(int64_t n = 1, bool writer = false);

// Marks the front waiter granted, pops it and records it in `woken`.
void GrantFront(WaitQueue& q, std::vector<WaiterPtr>& woken);
// Wakes granted waiters; called after the owner's mutex is released.
void Notify(const std::vector<WaiterPtr>& woken);

// Parks the calling task on `w`, queued in `q` under `mu`, until it is granted or `ctx` ends. On an
// end it leaves the queue, lets `regrant` (called under `mu`) hand out what later waiters may now
// take, and returns the context's error. A grant that races the end wins: the caller then holds it.
boost::asio::awaitable<Result<void>> Park(std::mutex& mu, WaitQueue& q, WaiterPtr w, const Context& ctx,
                                          const Regrant& regrant);

}  // namespace common::sync::detail
