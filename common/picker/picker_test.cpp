/*
 * Checks how a Picker settles its result, its error and its context when tasks succeed, fail or
 * outlast the deadline. Each test starts its tasks on the fixture's pool and then blocks on
 * Run(p->Wait()), which returns only once the picker's running count is back to zero. The
 * assertions after it can therefore read the locals that the tasks captured by reference.
 */
#include "common/picker/picker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "common/context_asio.h"
#include "test/kit/run.h"

namespace common::picker {
namespace {

using namespace std::chrono_literals;

// A small pool of its own, so that the picker's tasks really run in parallel.
class PickerTest : public ::testing::Test {
 protected:
  template <typename T>
  T Run(asio::awaitable<T> a) {
    return pool_.Run(std::move(a));
  }
  testkit::TaskPool pool_{3};
};

TEST_F(PickerTest, FirstSuccessWinsAfterAllReturned) {
  auto [p, ctx] = Picker<int>::WithTimeout(Context::Background(), 30s, pool_.Executor());
  std::atomic<int> saw_end{0};
  auto waits_then = [&, ctx = ctx](common::Result<int> r) {
    // Copies r and ctx, since waits_then has already returned when the task body runs and its
    // parameter would be gone.
    return [&, ctx, r]() -> asio::awaitable<common::Result<int>> {
      co_await Wait(ctx);
      saw_end.fetch_add(1);
      co_return r;
    };
  };
  p->Start(waits_then(common::Fail("slow failure")));
  p->Start([]() -> asio::awaitable<common::Result<int>> { co_return 2; });
  p->Start(waits_then(3));  // a later success is dropped
  // The task returning 2 cancels the context, which releases the two waiters; 3 then finds once_
  // already used.
  EXPECT_EQ(Run(p->Wait()), 2);
  EXPECT_EQ(saw_end.load(), 2);
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(p->Error());
  EXPECT_EQ(p->Error()->Text(), "slow failure");
  EXPECT_TRUE(p->Close().has_value());
}

TEST_F(PickerTest, AllFailKeepsTheFirstError) {
  auto [p, ctx] = Picker<int>::WithTimeout(Context::Background(), 30s, pool_.Executor());
  p->Start([&, p = p]() -> asio::awaitable<common::Result<int>> {
    // Fails only once the other failure has been recorded.
    asio::steady_timer t(co_await asio::this_coro::executor);
    // errOnce_ is taken before Error() shows a value, so "second" cannot replace "first".
    while (!p->Error()) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return common::Fail("second");
  });
  p->Start([&]() -> asio::awaitable<common::Result<int>> { co_return common::Fail("first"); });
  // With no success, Wait gives the value-initialised result_, here 0.
  EXPECT_EQ(Run(p->Wait()), 0);
  ASSERT_TRUE(p->Error());
  EXPECT_EQ(p->Error()->Text(), "first");
}

TEST_F(PickerTest, TimeoutEndsTheContextButWaitWaitsForAll) {
  auto [p, ctx] = Picker<std::string>::WithTimeout(Context::Background(), 20ms, pool_.Executor());
  std::atomic<int> returned{0};
  sync::Event failed;  // the success comes after the failure has seen the deadline
  for (int i = 0; i < 2; ++i) {
    p->Start([&, ctx = ctx, i]() -> asio::awaitable<common::Result<std::string>> {
      Error e = co_await Wait(ctx);
      returned.fetch_add(1);
      if (i == 0) {
        failed.Set();
        co_return common::Fail(e);
      }
      // The picker does not check the deadline when a result arrives, so "late" still wins.
      co_await failed.Wait();
      co_return std::string("late");
    });
  }
  EXPECT_EQ(Run(p->Wait()), "late");
  EXPECT_EQ(returned.load(), 2);
  ASSERT_TRUE(p->Error());
  EXPECT_TRUE(p->Error()->Is(errors::ErrDeadlineExceeded));
}

}  // namespace
}  // namespace common::picker
