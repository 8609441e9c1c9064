/*
 * Hands out units from avail_ strictly from the front of the queue. They are deducted under mu_
 * before the waiter is notified, so a newcomer cannot take them in between.
 */
#include "common/sync/semaphore.h"

#include <cassert>

#include "common/sync/waiter.h"

namespace common::sync {

namespace asio = boost::asio;
using detail::WaiterPtr;

Semaphore::Semaphore(int64_t size) : size_(size), avail_(size) {}

Semaphore::~Semaphore() { assert(waiters_.empty()); }

// Call with mu_ held. With 2 units free and requests for 1 and 2 queued, the first leaves 1 unit
// and the second keeps waiting.
void Semaphore::Dispatch(std::vector<WaiterPtr>& woken) {
  while (!waiters_.empty() && waiters_.front()->n <= avail_) {
    avail_ -= waiters_.front()->n;
    detail::GrantFront(waiters_, woken);
  }
}

bool Semaphore::TryAcquire(int64_t n) {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || n > avail_) return false;
  avail_ -= n;
  return true;
}

asio::awaitable<Result<void>> Semaphore::Acquire(Context ctx, int64_t n) {
  // A request above size_ could never be met and would block everyone queued behind it.
  if (n < 0 || n > size_) {
    co_return Fail(Errorf("semaphore: acquire of {} units exceeds its size {}", n, size_));
  }
  if (TryAcquire(n)) co_return Result<void>{};
  if (auto e = ctx.Err()) co_return Fail(*e);
  WaiterPtr w = co_await detail::NewWaiter(n);
  {
    std::lock_guard lock(mu_);
    // Units may have been released since TryAcquire, with no later Release certain to wake this
    // task.
    if (waiters_.empty() && n <= avail_) {
      avail_ -= n;
      co_return Result<void>{};
    }
    waiters_.push_back(w);
  }
  // Named: g++ 12 destroys a capturing lambda written inside a co_await expression twice.
  detail::Regrant regrant = [this](std::vector<WaiterPtr>& woken) { Dispatch(woken); };
  // If a large request at the front gives up, Dispatch can serve smaller ones that already fit.
  co_return co_await detail::Park(mu_, waiters_, std::move(w), ctx, regrant);
}

void Semaphore::Release(int64_t n) {
  std::vector<WaiterPtr> woken;
  {
    std::lock_guard lock(mu_);
    avail_ += n;
    assert(avail_ <= size_);
    Dispatch(woken);
  }
  detail::Notify(woken);
}

int64_t Semaphore::Available() const {
  std::lock_guard lock(mu_);
  return avail_;
}

size_t Semaphore::Waiters() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace common::sync
