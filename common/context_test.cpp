/*
 * Checks cancellation contexts in two ways. The first four tests use no event loop: they cancel,
 * register callbacks and read errors, deadlines and values directly, since a passed deadline shows
 * up in Err() without a timer. The last test runs coroutines on an io_context, where WithContext
 * races an operation against the end of its context.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/context_asio.h"

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenOnly) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [other, cancel_other] = Context::WithCancel(Context::Background());
  int fired = 0;
  auto reg = child.OnCancel([&](const Error& e) {
    EXPECT_TRUE(e.Is(errors::ErrCanceled));
    ++fired;
  });
  EXPECT_FALSE(child.Err());
  // The second call checks that cancelling twice is harmless: the callback still runs once.
  cancel_parent();
  cancel_parent();
  EXPECT_EQ(fired, 1);
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->Text(), "context canceled");
  EXPECT_FALSE(other.Err());
  EXPECT_FALSE(Context::Background().Err());
}

TEST(Context, RegistrationAfterCancelRunsAtOnceAndResetUnhooks) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int fired = 0;
  {
    auto reg = ctx.OnCancel([&](const Error&) { ++fired; });
  }  // unregistered
  cancel();
  EXPECT_EQ(fired, 0);
  // The context is already cancelled, so the callback runs inside OnCancel, before it returns.
  auto reg = ctx.OnCancel([&](const Error&) { ++fired; });
  EXPECT_EQ(fired, 1);
}

TEST(Context, DeadlineIsEarliestOfChain) {
  auto now = Context::Clock::now();
  auto [a, ca] = Context::WithDeadline(Context::Background(), now + 10s);
  // A child cannot outlive its parent: asking for an hour under a 10 s parent still gives 10 s.
  auto [b, cb] = Context::WithDeadline(a, now + 1h);
  EXPECT_EQ(*b.Deadline(), now + 10s);
  auto [past, cp] = Context::WithDeadline(Context::Background(), now - 1s);
  ASSERT_TRUE(past.Err());
  EXPECT_TRUE(past.Err()->Is(errors::ErrDeadlineExceeded));
  EXPECT_TRUE(past.Err()->Timeout());
  EXPECT_EQ(past.Err()->Text(), "context deadline exceeded");
}

TEST(Context, Values) {
  // Both keys hold 0; only their addresses tell them apart, so a lookup by content would fail
  // here.
  static const int key_a = 0, key_b = 0;
  Context v = Context::WithValue(Context::Background(), &key_a, std::string("x"));
  auto [c, cancel] = Context::WithCancel(v);
  ASSERT_NE(c.Value(&key_a), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*c.Value(&key_a)), "x");
  EXPECT_EQ(c.Value(&key_b), nullptr);
}

// as_tuple turns cancellation into an error code instead of an exception. The ErrClosed returned
// then is dropped by WithContext, which reports the context's error.
asio::awaitable<Result<int>> Forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(errors::ErrClosed);
  co_return 1;
}

asio::awaitable<Result<int>> Quick() { co_return 7; }

TEST(ContextAsio, WithContextEndsAtDeadlineAndOnCancel) {
  asio::io_context ioc;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto f1 = asio::co_spawn(ioc, WithContext(ctx, Forever()), asio::use_future);
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  auto f2 = asio::co_spawn(ioc, WithContext(ctx2, Forever()), asio::use_future);
  auto f3 = asio::co_spawn(ioc, WithContext(ctx2, Quick()), asio::use_future);
  // Queued behind the coroutines, not called here: an earlier cancel would fail WithContext's
  // first check and Quick could never give 7.
  asio::post(ioc, [c = cancel2] { c(); });
  // Returns only when no work is left, so a losing one-hour timer that was not cancelled would
  // hang the test.
  ioc.run();
  Result<int> r1 = f1.get();
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().Is(errors::ErrDeadlineExceeded));
  Result<int> r2 = f2.get();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(errors::ErrCanceled));
  Result<int> r3 = f3.get();
  ASSERT_TRUE(r3);
  EXPECT_EQ(*r3, 7);
}

}  // namespace
}  // namespace common
