// A counting semaphore for tasks. Acquires are served in arrival order (a large request at the front
// holds back smaller ones behind it), bounded by a Context and cancellation-safe: a waiter that gives
// up takes no units and lets the waiters behind it proceed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace common::sync {

namespace detail {
struct Waiter;
}

class Semaphore {
 public:
  explicit Semaphore(int64_t size);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Takes `n` units. A request above the semaphore's size fails at once.
  boost::asio::awaitable<Result<void>> Acquire(Context ctx = Context::Background(), int64_t n = 1);
  bool TryAcquire(int64_t n = 1);
  void Release(int64_t n = 1);
  int64_t Available() const;
  size_t Waiters() const;

 private:
  void Dispatch(std::vector<std::shared_ptr<detail::Waiter>>& woken);
  const int64_t size_;
  mutable std::mutex mu_;
  int64_t avail_;
  std::deque<std::shared_ptr<detail::Waiter>> waiters_;
};

}  // namespace common::sync
