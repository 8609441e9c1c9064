// A fetcher clock for tests: the test sets the time, and each wait lasts until the test releases it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "inner/resource/fetcher.h"
#include "test/kit/clock.h"

namespace inner::resource::testutil {

class StepClock final : public Clock {
 public:
  TimePoint Now() override { return time_.Now(); }
  void Advance(nanoseconds d) { time_.Advance(d); }
  Task<bool> Sleep(common::Context ctx, nanoseconds d) override {
    size_t mine;
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      mine = sleeps_.size();
      cv_.notify_all();
    }
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (released_ >= mine) co_return true;
      }
      if (ctx.Done()) co_return false;
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
  // The waits asked for so far, once there are at least `n` (or after 20 seconds).
  std::vector<nanoseconds> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sleeps_.size() >= n; });
    return sleeps_;
  }
  void ReleaseOne() {
    std::lock_guard lock(mu_);
    ++released_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nanoseconds> sleeps_;
  size_t released_ = 0;
  testkit::ManualSystemClock time_;
};

}  // namespace inner::resource::testutil
