/*
 * Implements both locks as a small state plus a queue of waiters, guarded by mu_ in scopes that
 * end before a co_await. A lock call tries the fast path, then checks the context, creates a
 * waiter, looks at the state again under mu_ and only then queues and parks. An unlock updates the
 * state and picks the waiters to wake under mu_, then notifies them once mu_ is free.
 */
#include "common/sync/mutex.h"

#include <cassert>

#include "common/sync/waiter.h"

namespace common::sync {

namespace asio = boost::asio;
using detail::WaiterPtr;

// Park works on this object's mu_ and waiters_, so no task may still be queued when they are
// destroyed.
Mutex::~Mutex() { assert(waiters_.empty()); }

bool Mutex::TryLock() {
  std::lock_guard lock(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

asio::awaitable<Result<void>> Mutex::Lock(Context ctx) {
  // A free lock is taken even if the context has already ended.
  if (TryLock()) co_return Result<void>{};
  if (auto e = ctx.Err()) co_return Fail(*e);
  WaiterPtr w = co_await detail::NewWaiter();
  {
    std::lock_guard lock(mu_);
    // The holder may have unlocked since TryLock. Queuing now would leave the task waiting on a
    // free lock with nobody to hand it over.
    if (!locked_) {
      locked_ = true;
      co_return Result<void>{};
    }
    waiters_.push_back(w);
  }
  co_return co_await detail::Park(mu_, waiters_, std::move(w), ctx, detail::NoRegrant());
}

void Mutex::Unlock() {
  std::vector<WaiterPtr> woken;
  {
    std::lock_guard lock(mu_);
    assert(locked_);
    // Ownership passes straight to the next waiter, so a newcomer cannot overtake it.
    if (waiters_.empty()) {
      locked_ = false;
    } else {
      // locked_ stays true through the hand-over, so a TryLock before the new owner runs still
      // fails.
      detail::GrantFront(waiters_, woken);
    }
  }
  detail::Notify(woken);
}

asio::awaitable<Result<Mutex::Guard>> Mutex::ScopedLock(Context ctx) {
  if (auto r = co_await Lock(std::move(ctx)); !r) co_return Fail(r.error());
  co_return Guard(this);
}

RWMutex::~RWMutex() { assert(waiters_.empty()); }

// Call with mu_ held. Admits waiters from the front until one does not fit. With the lock free and
// reader, reader, writer, reader queued, readers_ becomes 2 and the loop stops at the writer,
// leaving the last reader behind it.
void RWMutex::Dispatch(std::vector<WaiterPtr>& woken) {
  while (!waiters_.empty() && !writer_) {
    if (waiters_.front()->writer) {
      if (readers_ > 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    detail::GrantFront(waiters_, woken);
  }
}

bool RWMutex::TryLock() {
  std::lock_guard lock(mu_);
  if (writer_ || readers_ > 0 || !waiters_.empty()) return false;
  writer_ = true;
  return true;
}

bool RWMutex::TryRLock() {
  std::lock_guard lock(mu_);
  // Any queued waiter turns new readers away, even while only readers hold the lock; otherwise a
  // steady flow of them could starve a writer.
  if (writer_ || !waiters_.empty()) return false;
  ++readers_;
  return true;
}

asio::awaitable<Result<void>> RWMutex::Lock(Context ctx) {
  if (TryLock()) co_return Result<void>{};
  if (auto e = ctx.Err()) co_return Fail(*e);
  WaiterPtr w = co_await detail::NewWaiter(1, true);
  {
    std::lock_guard lock(mu_);
    if (!writer_ && readers_ == 0 && waiters_.empty()) {
      writer_ = true;
      co_return Result<void>{};
    }
    waiters_.push_back(w);
  }
  // Named: g++ 12 destroys a capturing lambda written inside a co_await expression twice.
  detail::Regrant regrant = [this](std::vector<WaiterPtr>& woken) { Dispatch(woken); };
  // Dispatch is passed along because a writer that gives up may have been all that held back the
  // readers queued behind it.
  co_return co_await detail::Park(mu_, waiters_, std::move(w), ctx, regrant);
}

asio::awaitable<Result<void>> RWMutex::RLock(Context ctx) {
  if (TryRLock()) co_return Result<void>{};
  if (auto e = ctx.Err()) co_return Fail(*e);
  WaiterPtr w = co_await detail::NewWaiter(1, false);
  {
    std::lock_guard lock(mu_);
    if (!writer_ && waiters_.empty()) {
      ++readers_;
      co_return Result<void>{};
    }
    waiters_.push_back(w);
  }
  // Named: g++ 12 destroys a capturing lambda written inside a co_await expression twice.
  detail::Regrant regrant = [this](std::vector<WaiterPtr>& woken) { Dispatch(woken); };
  co_return co_await detail::Park(mu_, waiters_, std::move(w), ctx, regrant);
}

void RWMutex::Unlock() {
  std::vector<WaiterPtr> woken;
  {
    std::lock_guard lock(mu_);
    assert(writer_);
    writer_ = false;
    Dispatch(woken);
  }
  detail::Notify(woken);
}

void RWMutex::RUnlock() {
  std::vector<WaiterPtr> woken;
  {
    std::lock_guard lock(mu_);
    assert(readers_ > 0);
    --readers_;
    // While other readers remain, a writer at the front stops Dispatch at once; the last reader
    // out lets it in.
    Dispatch(woken);
  }
  detail::Notify(woken);
}

asio::awaitable<Result<RWMutex::Guard>> RWMutex::ScopedLock(Context ctx) {
  if (auto r = co_await Lock(std::move(ctx)); !r) co_return Fail(r.error());
  co_return Guard(this);
}

asio::awaitable<Result<RWMutex::ReadGuard>> RWMutex::ScopedRLock(Context ctx) {
  if (auto r = co_await RLock(std::move(ctx)); !r) co_return Fail(r.error());
  co_return ReadGuard(this);
}

size_t Mutex::Waiters() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

size_t RWMutex::Waiters() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace common::sync
