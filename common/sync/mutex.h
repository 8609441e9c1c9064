// Locks that may be held across a co_await: an async mutex and an async read-write lock. Waits are
// FIFO, bounded by a Context (they return its error when it ends first) and cancellation-safe: a
// waiter that gives up never holds the lock afterwards and never swallows a hand-over meant for the
// next waiter. Any task on any thread may lock and unlock; the owner need not be the locking task's
// thread. Waiting tasks must run on a strand (or a single-threaded executor), as every engine task does.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace common::sync {

namespace detail {
struct Waiter;
}

// Releases a held lock when it goes out of scope.
template <typename M, void (M::*Release)()>
class [[nodiscard]] Unlocker {
 public:
  Unlocker() = default;
  explicit Unlocker(M* m) : m_(m) {}
  Unlocker(Unlocker&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  Unlocker& operator=(Unlocker&& o) noexcept {
    if (this != &o) {
      Unlock();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  ~Unlocker() { Unlock(); }
  void Unlock() {
    if (m_) (std::exchange(m_, nullptr)->*Release)();
  }
  bool OwnsLock() const { return m_ != nullptr; }

 private:
  M* m_ = nullptr;
};

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex();

  boost::asio::awaitable<Result<void>> Lock(Context ctx = Context::Background());
  bool TryLock();
  // Hands the lock to the longest waiter, or frees it.
  void Unlock();

  using Guard = Unlocker<Mutex, &Mutex::Unlock>;
  boost::asio::awaitable<Result<Guard>> ScopedLock(Context ctx = Context::Background());

  // Tasks queued for the lock.
  size_t Waiters() const;

 private:
  mutable std::mutex mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<detail::Waiter>> waiters_;
};

// Writer-preferring: a queued writer holds back readers that arrive after it.
class RWMutex {
 public:
  RWMutex() = default;
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;
  ~RWMutex();

  boost::asio::awaitable<Result<void>> Lock(Context ctx = Context::Background());
  bool TryLock();
  void Unlock();
  boost::asio::awaitable<Result<void>> RLock(Context ctx = Context::Background());
  bool TryRLock();
  void RUnlock();

  using Guard = Unlocker<RWMutex, &RWMutex::Unlock>;
  using ReadGuard = Unlocker<RWMutex, &RWMutex::RUnlock>;
  boost::asio::awaitable<Result<Guard>> ScopedLock(Context ctx = Context::Background());
  boost::asio::awaitable<Result<ReadGuard>> ScopedRLock(Context ctx = Context::Background());

  size_t Waiters() const;

 private:
  void Dispatch(std::vector<std::shared_ptr<detail::Waiter>>& woken);
  mutable std::mutex mu_;
  int64_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<detail::Waiter>> waiters_;
};

}  // namespace common::sync
