/*
 * Keeps a flag and a queue of waiters under mu_; Set empties the queue into a local list and
 * notifies it only after mu_ is released.
 */
#include "common/sync/event.h"

#include "common/sync/waiter.h"

namespace common::sync {

namespace asio = boost::asio;
using detail::WaiterPtr;

Event::~Event() = default;

void Event::Set() {
  std::vector<WaiterPtr> woken;
  {
    std::lock_guard lock(mu_);
    set_ = true;
    while (!waiters_.empty()) detail::GrantFront(waiters_, woken);
  }
  detail::Notify(woken);
}

void Event::Reset() {
  std::lock_guard lock(mu_);
  set_ = false;
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

asio::awaitable<Result<void>> Event::Wait(Context ctx) {
  if (IsSet()) co_return Result<void>{};
  if (auto e = ctx.Err()) co_return Fail(*e);
  WaiterPtr w = co_await detail::NewWaiter();
  {
    std::lock_guard lock(mu_);
    // Set may have run since the first check. Without this second look the waiter would queue
    // after the wake and sleep until another Set.
    if (set_) co_return Result<void>{};
    waiters_.push_back(w);
  }
  co_return co_await detail::Park(mu_, waiters_, std::move(w), ctx, detail::NoRegrant());
}

size_t Event::Waiters() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace common::sync
