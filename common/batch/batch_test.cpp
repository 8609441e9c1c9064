/*
 * Runs Batch on a four-thread pool and checks its concurrency limit, its per-key records and its
 * handling of the first failure. Each test starts its tasks, drives Wait to the end through the
 * fixture, and only then reads the results, because until that point pool threads may still be
 * writing them.
 */
#include "common/batch/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "common/context_asio.h"
#include "test/kit/run.h"

namespace common::batch {
namespace {

using namespace std::chrono_literals;

class BatchTest : public ::testing::Test {
 protected:
  template <typename T>
  T Run(asio::awaitable<T> a) {
    return pool_.Run(std::move(a));
  }
  testkit::TaskPool pool_{4};
};

TEST_F(BatchTest, LimitHoldsAndEveryKeyIsRecorded) {
  auto [b, ctx] = Batch<int>::New(pool_.Executor(), Context::Background(), WithConcurrencyNum{2});
  std::atomic<int> running{0}, peak{0};
  for (int i = 0; i < 5; ++i) {
    b->Start("k" + std::to_string(i), [&, i]() -> asio::awaitable<common::Result<int>> {
      int now = running.fetch_add(1) + 1;
      // A failed exchange reloads seen with the current peak, so the loop ends once peak is at
      // least now, even if other tasks raise it meanwhile.
      for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      // Keeps the task counted as running for a while so that others overlap it.
      asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
      co_await t.async_wait(asio::use_awaitable);
      running.fetch_sub(1);
      co_return i * 10;
    });
  }
  EXPECT_FALSE(Run(b->Wait()).has_value());
  EXPECT_LE(peak.load(), 2);
  auto results = b->Result();
  ASSERT_EQ(results.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(results["k" + std::to_string(i)].Value, i * 10);
}

TEST_F(BatchTest, FirstFailureIsKeptAndEndsTheContext) {
  auto [b, ctx] = Batch<bool>::New(pool_.Executor(), Context::Background());
  b->Start("ok", []() -> asio::awaitable<common::Result<bool>> { co_return true; });
  // The second failure comes once the first has ended the batch's context.
  b->Start("k2", [ctx = ctx]() -> asio::awaitable<common::Result<bool>> {
    // Only the failure of "k" can end ctx here, as Batch::Wait cancels after the last task, so "k"
    // is recorded first.
    co_await Wait(ctx);
    co_return common::Fail("second");
  });
  b->Start("k", []() -> asio::awaitable<common::Result<bool>> { co_return common::Fail("first"); });
  auto err = Run(b->Wait());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Key, "k");
  EXPECT_EQ(err->Err.Text(), "first");
  EXPECT_TRUE(ctx.Done());
  auto results = b->Result();
  ASSERT_TRUE(results["k2"].Err);
  EXPECT_EQ(results["k2"].Err->Text(), "second");
  EXPECT_TRUE(results["ok"].Value);
}

}  // namespace
}  // namespace common::batch
