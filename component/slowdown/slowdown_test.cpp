/*
 * Checks the back-off arithmetic on its own and then the failure gate built on it. The arithmetic
 * tests need no event loop; the gate test runs one coroutine on an io_context and follows a single
 * SlowDown through failures, a cancelled wait and a success.
 */
#include "component/slowdown/slowdown.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace component::slowdown {
namespace {

using namespace std::chrono_literals;

// Zero settings fall back to 100 ms, 10 s and factor 2, so attempt 7 gives 12.8 s, cut to 10 s.
// With 10 ms, attempt 6 gives 640 ms and attempt 7 would give 1.28 s. Attempt 1000 exceeds 2^63
// and must return Max before the integer cast.
TEST(Backoff, ForAttemptTable) {
  struct Case {
    nanoseconds min, max;
    double factor;
    double attempt;
    nanoseconds want;
  } cases[] = {
      {0ns, 0ns, 0, 0, 100ms},     {0ns, 0ns, 0, 1, 200ms},      {0ns, 0ns, 0, 7, 10s},
      {2s, 1s, 2, 0, 1s},          {2s, 1s, 2, 5, 1s},           {10ms, 1s, 2, 6, 640ms},
      {10ms, 1s, 2, 7, 1s},        {10ms, 1s, 2, 1000, 1s},      {10ms, 1s, 3, 2, 90ms},
  };
  for (const auto& c : cases) {
    Backoff b;
    b.Min = c.min;
    b.Max = c.max;
    b.Factor = c.factor;
    EXPECT_EQ(b.ForAttempt(c.attempt), c.want) << c.min.count() << " " << c.attempt;
  }
}

TEST(Backoff, DurationCountsAttemptsAndJitterStaysInRange) {
  Backoff b;
  b.Min = 10ms;
  b.Max = 1s;
  EXPECT_EQ(b.Duration(), 10ms);
  EXPECT_EQ(b.Duration(), 20ms);
  EXPECT_EQ(b.Attempt(), 2);
  b.Reset();
  EXPECT_EQ(b.Duration(), 10ms);
  b.Jitter = true;
  for (int i = 0; i < 200; ++i) {
    auto d = b.ForAttempt(3);
    EXPECT_GE(d, 10ms);
    EXPECT_LE(d, 80ms);
  }
}

TEST(SlowDown, WaitsOnlyAfterElevenFailures) {
  boost::asio::io_context ioc;
  auto s = NewSlowDown();
  // Equal bounds take the early `min >= max` exit, so the wait is exact although NewSlowDown
  // switched jitter on.
  s->backoff().Min = 1s;  // a wait would be noticed
  s->backoff().Max = 1s;
  int runs = 0;
  auto failing = [&]() -> boost::asio::awaitable<common::Result<int>> {
    ++runs;
    co_return common::Fail("down");
  };
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  auto body = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 11; ++i) {
      auto r = co_await Do<int>(*s, ctx, failing);
      EXPECT_FALSE(r);
    }
    EXPECT_EQ(runs, 11);
    EXPECT_EQ(s->ErrTimes(), 11);
    // The 12th call must wait; a cancelled context ends it without running the operation.
    cancel();
    auto r = co_await Do<int>(*s, ctx, failing);
    EXPECT_TRUE(!r && r.error().Is(common::errors::ErrCanceled));
    EXPECT_EQ(runs, 11);
    // The failed wait returns before the counter is touched, so the next call still waits, now 1
    // ms, before it succeeds.
    EXPECT_EQ(s->ErrTimes(), 11);
    // Success resets.
    auto ok = [&]() -> boost::asio::awaitable<common::Result<int>> { co_return 5; };
    auto fresh = common::Context::Background();
    s->backoff().Min = 1ms;
    s->backoff().Max = 1ms;
    auto r2 = co_await Do<int>(*s, fresh, ok);
    EXPECT_EQ(*r2, 5);
    EXPECT_EQ(s->ErrTimes(), 0);
    EXPECT_EQ(s->backoff().Attempt(), 0);
  };
  auto f = boost::asio::co_spawn(ioc, body(), boost::asio::use_future);
  ioc.run();
  f.get();
}

}  // namespace
}  // namespace component::slowdown
