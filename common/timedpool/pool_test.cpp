/*
 * Tests the timed pool through its public handle, on a single-threaded io_context driven by hand.
 * The factory numbers its items from 100, so a result shows whether an item was made or reused,
 * and the evict callback records the order of evictions. A manual clock moves idle times without
 * real waiting.
 */
#include "common/timedpool/pool.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <vector>

#include "test/kit/clock.h"

namespace common::timedpool {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Harness {
  asio::io_context io;
  int made = 0;
  std::vector<int> evicted;
  testkit::ManualClock<> clock{std::chrono::steady_clock::time_point{}};

  Factory<int> MakeFactory() {
    return [this](Context) -> asio::awaitable<Result<int>> { co_return 100 + made++; };
  }
  Option<int> Evict() {
    return WithEvict<int>([this](int v) { evicted.push_back(v); });
  }
  Option<int> Clock() { return WithClock<int>(clock.Fn()); }
  // Runs one take to its end on the calling thread, so the future is ready when it is read.
  int Take(Pool<int>& p) {
    auto f = asio::co_spawn(io, p.Get(), asio::use_future);
    // An io_context that ran out of work stays stopped; without the restart a second Take would
    // run nothing and block on the future.
    io.restart();
    io.run();
    return *f.get();
  }
};

TEST(TimedPool, ReusesWithinAgeAndEvictsExpired) {
  Harness h;
  auto p = New<int>(h.MakeFactory(), WithAge<int>(1000), h.Evict(), h.Clock());
  EXPECT_EQ(h.Take(p), 100);
  EXPECT_EQ(h.Take(p), 101);  // empty pool: the factory every time
  p.Put(7);
  // The pool evicts only when idle > age, and 1000 > 1000 is false.
  h.clock.Advance(1000ms);  // exactly the age: still accepted
  EXPECT_EQ(h.Take(p), 7);
  p.Put(8);
  p.Put(9);
  h.clock.Advance(1001ms);  // both expired: one take evicts both, then makes a new one
  EXPECT_EQ(h.Take(p), 102);
  EXPECT_EQ(h.evicted, (std::vector<int>{8, 9}));
}

TEST(TimedPool, NoAgeLimitAndFullQueue) {
  Harness h;
  auto p = New<int>(h.MakeFactory(), h.Evict(), h.Clock());
  // The default size is 10, so 0 to 9 stay queued and 10 finds the queue full.
  for (int i = 0; i < 11; i++) p.Put(i);
  EXPECT_EQ(h.evicted, (std::vector<int>{10}));  // the eleventh return goes at once
  h.clock.Advance(24h);
  EXPECT_EQ(h.Take(p), 0);  // oldest first, never too old
  EXPECT_EQ(h.made, 0);
}

// With room for three, the fourth Put evicts 4 at once; 1, 2 and 3 follow in queue order when both
// handles have gone.
TEST(TimedPool, DiscardEvictsIdleItems) {
  Harness h;
  {
    auto p = New<int>(h.MakeFactory(), WithSize<int>(3), h.Evict());
    auto copy = p;
    p.Put(1);
    p.Put(2);
    p.Put(3);
    p.Put(4);
  }
  EXPECT_EQ(h.evicted, (std::vector<int>{4, 1, 2, 3}));
}

TEST(TimedPool, HandleDroppedWhileTheFactoryRuns) {
  asio::io_context io;
  // This timer does not expire by itself, so the factory stays suspended until the cancel below.
  asio::steady_timer gate(io, std::chrono::steady_clock::time_point::max());
  auto p = std::make_optional(New<int>([&gate](Context) -> asio::awaitable<Result<int>> {
    (void)co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return 5;
  }));
  auto f = asio::co_spawn(io, p->Get(), asio::use_future);
  io.poll();  // the take now waits inside the factory
  // The poll must come first: the take copies the shared pointer when its body starts, and that
  // copy keeps the pool and its factory alive from here on.
  p.reset();
  gate.cancel();
  io.run();
  EXPECT_EQ(*f.get(), 5);
}

}  // namespace
}  // namespace common::timedpool
