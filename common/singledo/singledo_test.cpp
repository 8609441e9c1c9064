/*
 * Checks Single through coroutines spawned on a private io_context, with a hand-moved clock in
 * place of the monotonic one, so the reuse window is crossed without real waiting. The counter
 * runs_ tells a fresh run from a reused result, while Shared tells a caller whether another run
 * answered it. The scenarios are a result growing old, a run that Reset drops while a caller waits
 * on it, and a run destroyed midway.
 */
#include "common/singledo/singledo.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"
#include "test/kit/clock.h"

namespace common::singledo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SingleTest : public ::testing::Test {
 protected:
  // Queues `f` on io_, where it stays until the test runs or polls the context. An exception
  // escaping the task is rethrown from the completion handler, so it comes out of io_.run()
  // instead of being lost.
  template <typename F>
  void Spawn(F f) {
    asio::co_spawn(io_, std::move(f), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  asio::io_context io_;
  testkit::ManualClock<Clock> clock_{Clock::time_point(1000s)};
  int runs_ = 0;
};

TEST_F(SingleTest, ResultReusedForTheWait) {
  Single<int> s(10s, clock_.Fn());
  auto fn = [this]() -> common::Result<int> { return ++runs_; };
  auto failing = [this]() -> common::Result<int> {
    ++runs_;
    return common::Fail("probe failed");
  };
  struct Step {
    Clock::duration advance;
    bool fail;
    int want_val;
    bool want_shared;
    bool want_err;
  };
  // With a wait of 10s, step 2 finds a result 9s old and reuses it; at step 3 it is exactly 10s
  // old, no longer below the wait, so the function runs again. The failure in step 4 is the third
  // run and is reused in step 5 like a value, hence the 4 in step 6.
  const Step steps[] = {
      {0s, false, 1, false, false}, {9s, false, 1, true, false}, {1s, false, 2, false, false},
      {10s, true, 0, false, true},  {9s, false, 0, true, true},  {1s, false, 4, false, false},
  };
  Spawn([&]() -> asio::awaitable<void> {
    int n = 0;
    for (const Step& st : steps) {
      ++n;
      clock_.Advance(st.advance);
      // (Not a conditional expression: g++ 12 destroys a co_await result in one twice.)
      Result<int> r;
      if (st.fail) {
        r = co_await s.Do(failing);
      } else {
        r = co_await s.Do(fn);
      }
      EXPECT_EQ(r.Val, st.want_val) << "step " << n;
      EXPECT_EQ(r.Shared, st.want_shared) << "step " << n;
      EXPECT_EQ(r.Err.has_value(), st.want_err) << "step " << n;
    }
  });
  io_.run();
  EXPECT_EQ(runs_, 4);
}

TEST_F(SingleTest, WaitersShareTheRunAndResetStartsAnother) {
  Single<int> s(10s, clock_.Fn());
  sync::Event gate1, gate2;
  auto gated = [&](sync::Event& gate, int v) {
    return [&gate, v, this]() -> asio::awaitable<common::Result<int>> {
      ++runs_;
      co_await gate.Wait();
      co_return v;
    };
  };
  Result<int> first, joined, second, after;
  Spawn([&]() -> asio::awaitable<void> { first = co_await s.Do(gated(gate1, 1)); });
  // Joins the run of the first task, so its own function never starts and 9 is never seen.
  Spawn([&]() -> asio::awaitable<void> { joined = co_await s.Do(gated(gate1, 9)); });
  Spawn([&]() -> asio::awaitable<void> {
    s.Reset();  // the first run goes on for its waiters but is not kept
    // The reset cleared `running`, so this starts a second run although the first is still parked
    // on gate1.
    second = co_await s.Do(gated(gate2, 2));
    // Answered from the result the run above has just stored, since the clock has not moved.
    after = co_await s.Do(gated(gate2, 3));
  });
  Spawn([&]() -> asio::awaitable<void> {
    gate1.Set();
    gate2.Set();
    co_return;
  });
  io_.run();
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(first.Val, 1);
  EXPECT_FALSE(first.Shared);
  EXPECT_EQ(joined.Val, 1);
  EXPECT_TRUE(joined.Shared);
  EXPECT_EQ(second.Val, 2);
  EXPECT_EQ(after.Val, 2);
  EXPECT_TRUE(after.Shared);
}

// A run whose task is torn down inside the function (its io_context destroyed) answers its waiter with
// the early-exit error but leaves no call behind: the next Do runs the function again.
TEST_F(SingleTest, TornDownRunIsNotReused) {
  Single<int> s(10s, clock_.Fn());
  Result<int> waiter;
  {
    asio::io_context doomed;
    SpawnOn(doomed, s.Do([&]() -> asio::awaitable<common::Result<int>> {
      ++runs_;
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(asio::use_awaitable);
      co_return 1;
    }));
    // Runs the task as far as its timer, leaving the call registered as running.
    doomed.run_one();
    ASSERT_EQ(runs_, 1);
    Spawn([&]() -> asio::awaitable<void> { waiter = co_await s.Do([] { return common::Result<int>(9); }); });
    io_.poll();  // parks on the doomed run
  }
  // Destroying doomed destroyed the suspended frame, whose Finisher set the event. The restart
  // matters because run() returns at once on a context that poll() left stopped.
  io_.restart();
  io_.run();
  ASSERT_TRUE(waiter.Err);
  EXPECT_TRUE(waiter.Err->Is(singleflight::ErrTaskEnded));
  EXPECT_TRUE(waiter.Shared);

  Result<int> next;
  io_.restart();
  auto count = [this] { return common::Result<int>(++runs_); };
  Spawn([&]() -> asio::awaitable<void> { next = co_await s.Do(count); });
  io_.run();
  EXPECT_FALSE(next.Err);
  // The torn-down run counted 1, so the fresh one gives 2.
  EXPECT_EQ(next.Val, 2);
  EXPECT_FALSE(next.Shared);
}

}  // namespace
}  // namespace common::singledo
