/*
 * Exercises Group by queueing tasks on an io_context and then running it, with an event used as a
 * gate to hold a run open while others join. Counting the functions that start shows how many runs
 * took place, and Shared shows whether a caller had company when its result was handed out. The
 * scenarios are joined runs, kept results, queue callers, thrown failures and a run destroyed
 * halfway.
 */
#include "common/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "common/runtime.h"

namespace common::singleflight {
namespace {

// Everything runs on one thread in posting order, so which caller joins which run is fixed.
class GroupTest : public ::testing::Test {
 protected:
  // Queues `f` on io_; an exception that escapes it is rethrown out of run(), which fails the
  // test.
  template <typename F>
  void Spawn(F f) {
    asio::co_spawn(io_, std::move(f), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  asio::io_context io_;
  sync::Event gate_;
  int runs_ = 0;

  // The count goes up before the wait, so runs_ tells how many runs have started, not how many
  // have finished. Once the gate is set, later waits on it pass straight through.
  auto Gated(int value) {
    return [this, value]() -> asio::awaitable<common::Result<int>> {
      ++runs_;
      co_await gate_.Wait();
      co_return value;
    };
  }
};

TEST_F(GroupTest, ConcurrentCallersShareOneRun) {
  Group<int> g;
  Result<int> a, b;
  Spawn([&]() -> asio::awaitable<void> { a = co_await g.Do("k", Gated(1)); });
  Spawn([&]() -> asio::awaitable<void> { b = co_await g.Do("k", Gated(2)); });
  Spawn([&]() -> asio::awaitable<void> {
    gate_.Set();
    co_return;
  });
  io_.run();
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(a.Val, 1);
  // Even the caller that ran the function sees Shared, because Do reads `dups` after the run and
  // the second caller has raised it to 1.
  EXPECT_TRUE(a.Shared);
  EXPECT_EQ(b.Val, 1);
  EXPECT_TRUE(b.Shared);

  // The run has ended and nothing is kept: the next caller runs the function again, unshared.
  Result<int> c;
  // The context stopped when it ran out of work; without a restart the next run() would return at
  // once.
  io_.restart();
  Spawn([&]() -> asio::awaitable<void> { c = co_await g.Do("k", Gated(3)); });
  io_.run();
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(c.Val, 3);
  EXPECT_FALSE(c.Shared);
}

TEST_F(GroupTest, StoredResultsUntilForget) {
  Group<int> g(true);
  // Opened up front, so the gated function at the end returns without waiting.
  gate_.Set();
  auto fail = [this]() -> common::Result<int> {
    ++runs_;
    return common::Fail("lookup failed");
  };
  std::vector<Result<int>> got;
  Spawn([&]() -> asio::awaitable<void> {
    got.push_back(co_await g.Do("k", fail));
    got.push_back(co_await g.Do("k", fail));
    g.Forget("k");
    got.push_back(co_await g.Do("k", fail));
    g.Reset();
    got.push_back(co_await g.Do("k", Gated(5)));
  });
  io_.run();
  ASSERT_EQ(got.size(), 4u);
  // Four calls make three runs: the first, the one after Forget and the one after Reset. The
  // second call was answered from the kept failure.
  EXPECT_EQ(runs_, 3);
  EXPECT_FALSE(got[0].Shared);
  ASSERT_TRUE(got[1].Err);
  EXPECT_TRUE(got[1].Err->SameAs(*got[0].Err));  // the very same error, handed out again
  EXPECT_TRUE(got[1].Shared);
  EXPECT_FALSE(got[2].Shared);
  EXPECT_EQ(got[3].Val, 5);
}

asio::awaitable<Result<int>> Receive(std::shared_ptr<ResultChan<int>> q) {
  co_return co_await q->async_receive(asio::use_awaitable);
}

TEST_F(GroupTest, DoChanCallersEachReceiveOneResult) {
  Group<int> g;
  std::vector<Result<int>> got;
  auto ex = io_.get_executor();
  std::vector<std::shared_ptr<ResultChan<int>>> qs;
  // DoChan registers the call before any task runs, so the second and third find the first one's
  // call and raise `dups` to 2; only the first one's function runs.
  for (int i = 0; i < 3; ++i) qs.push_back(g.DoChan(ex, "k", Gated(7)));
  auto lone = g.DoChan(ex, "other", Gated(8));
  Spawn([&]() -> asio::awaitable<void> {
    gate_.Set();
    // Each queue has room for one Result, so one sent before this loop reaches it waits there.
    for (auto& q : qs) got.push_back(co_await Receive(q));
    got.push_back(co_await Receive(lone));
  });
  io_.run();
  EXPECT_EQ(runs_, 2);
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].Val, 7);
    EXPECT_TRUE(got[i].Shared);
  }
  EXPECT_EQ(got[3].Val, 8);
  EXPECT_FALSE(got[3].Shared);
}

// A throwing function must not end the process: every caller, DoChan ones included, gets the
// captured failure as an error.
TEST_F(GroupTest, ThrownFailureReachesEveryCaller) {
  Group<int> g;
  auto boom = [this]() -> asio::awaitable<common::Result<int>> {
    ++runs_;
    co_await gate_.Wait();
    throw std::runtime_error("boom");
  };
  Result<int> a, b, c;
  // The queue caller comes first and owns the run; the two Do callers below join it.
  auto q = g.DoChan(io_.get_executor(), "k", boom);
  Spawn([&]() -> asio::awaitable<void> { a = co_await g.Do("k", boom); });
  Spawn([&]() -> asio::awaitable<void> { b = co_await g.Do("k", boom); });
  Spawn([&]() -> asio::awaitable<void> {
    gate_.Set();
    c = co_await Receive(q);
  });
  io_.run();
  EXPECT_EQ(runs_, 1);
  for (const Result<int>* r : {&a, &b, &c}) {
    ASSERT_TRUE(r->Err);
    const PanicError* p = AsPanicError(*r->Err);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->value, "boom");
    EXPECT_EQ(r->Err->Text(), "boom\n\n" + p->stack);
    // A std::runtime_error is not an Error, so no cause is kept.
    EXPECT_FALSE(p->Unwrap());
    EXPECT_TRUE(r->Shared);
  }
}

TEST_F(GroupTest, ThrownErrorUnwrapsToIt) {
  Group<int> g;
  const common::Error cause = common::Error::Sentinel("disk gone");
  Result<int> r;
  Spawn([&]() -> asio::awaitable<void> {
    // Thrown from a plain callable, which Call catches in the same way as a coroutine's failure.
    auto fail = [&]() -> common::Result<int> { throw cause; };
    r = co_await g.Do("k", fail);
  });
  io_.run();
  ASSERT_TRUE(r.Err);
  const PanicError* p = AsPanicError(*r.Err);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->Unwrap());
  EXPECT_TRUE(p->Unwrap()->Is(cause));
}

// A run whose task is torn down inside the function (its io_context destroyed) still finishes its
// call: kept, it answers later callers with the early-exit error instead of leaving them waiting.
TEST(GroupEarlyExitTest, TornDownRunFinishesItsCall) {
  Group<int> g(true);
  bool started = false;
  {
    asio::io_context doomed;
    SpawnOn(doomed, g.Do("k", [&]() -> asio::awaitable<common::Result<int>> {
      started = true;
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(asio::use_awaitable);
      co_return 1;
    }));
    // Brings the run to its timer, so destroying the context tears the frame down inside the
    // function.
    doomed.run_one();
    ASSERT_TRUE(started);
  }
  asio::io_context io;
  Result<int> r;
  SpawnOn(io, [&]() -> asio::awaitable<void> {
    // Finds the kept call, whose event the teardown has set, so this function never runs and 2 is
    // never returned.
    r = co_await g.Do("k", []() -> common::Result<int> { return 2; });
  });
  io.run();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(ErrTaskEnded));
  EXPECT_TRUE(r.Shared);
}

}  // namespace
}  // namespace common::singleflight
