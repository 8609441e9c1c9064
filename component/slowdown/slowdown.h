// Slows a repeated operation down after a run of failures: once more than 10 consecutive failures
// have been seen, every further try first waits a back-off; a success resets both.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/context.h"
#include "common/error.h"
#include "component/slowdown/backoff.h"

namespace component::slowdown {

class SlowDown {
 public:
  // Waits the back-off's next duration, or until `ctx` ends (its error).
  boost::asio::awaitable<common::Result<void>> Wait(common::Context ctx);

  Backoff& backoff() { return backoff_; }
  int64_t ErrTimes() const { return err_times_.load(); }

 private:
  template <typename T, typename Op>
  friend boost::asio::awaitable<common::Result<T>> Do(SlowDown& s, common::Context ctx, Op op);
  std::atomic<int64_t> err_times_{0};
  Backoff backoff_;
};

// Min 10 ms, Max 1 s, Factor 2, Jitter on.
std::shared_ptr<SlowDown> NewSlowDown();

// Runs `op` (a callable returning awaitable<Result<T>>), first waiting when more than 10 consecutive
// failures have been seen. A context that ends during the wait returns its error without running op.
template <typename T, typename Op>
boost::asio::awaitable<common::Result<T>> Do(SlowDown& s, common::Context ctx, Op op) {
  if (s.err_times_.load() > 10) {
    auto w = co_await s.Wait(ctx);
    if (!w) co_return common::Fail(w.error());
  }
  common::Result<T> r = co_await op();
  if (r) {
    s.err_times_.store(0);
    s.backoff_.Reset();
  } else {
    s.err_times_.fetch_add(1);
  }
  co_return r;
}

}  // namespace component::slowdown
