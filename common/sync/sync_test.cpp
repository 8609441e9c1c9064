/*
 * Exercises the locks, semaphore, event, parker and snapshot with real tasks on a pool or on the
 * engine's loops. Most tests first bring the object into a known state from the test thread, spawn
 * tasks that must wait on it, and then release, cancel or time out those waits. Futures carry the
 * results back and also keep the test's locals alive until the tasks that refer to them are done.
 * Several tests end with a Try call or a count that shows nothing was left held.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "common/sync/event.h"
#include "common/sync/mutex.h"
#include "common/sync/parker.h"
#include "common/sync/semaphore.h"
#include "common/sync/snapshot.h"
#include "test/kit/run.h"

namespace common::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testkit::Sleep;
using Pool = testkit::TaskPool;

// A spawned task may not have reached the queue when Spawn returns, so tests wait here for the
// expected queue length before the next step.
void AwaitTrue(std::function<bool()> cond) { ASSERT_TRUE(testkit::Eventually(cond)); }

TEST(MutexTest, ExcludesAcrossSuspensionsUnderContention) {
  Pool pool;
  Mutex mu;
  int counter = 0;  // only touched under mu
  std::atomic<int> inside{0};
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 16; ++i) {
    // The coroutine lambda captures nothing and takes its state as parameters. The closure dies at
    // the end of this statement, while the parameters live in the coroutine frame.
    tasks.push_back(
        pool.Spawn([](Mutex& mu, int& counter, std::atomic<int>& inside) -> asio::awaitable<void> {
          for (int j = 0; j < 50; ++j) {
            auto g = co_await mu.ScopedLock();
            EXPECT_TRUE(g.has_value());
            // fetch_add returns the count before the call, so 0 means no other task is inside.
            EXPECT_EQ(inside.fetch_add(1), 0);
            // The read and the write are split by a suspension. If another task got in between
            // them, one increment would be lost and the total would fall short of 800.
            int v = counter;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            counter = v + 1;
            inside.fetch_sub(1);
          }
        }(mu, counter, inside)));
  }
  for (auto& f : tasks) f.get();
  EXPECT_EQ(counter, 16 * 50);
  EXPECT_TRUE(mu.TryLock());
}

TEST(MutexTest, WaitEndsWithContextErrorAndPassesTheLockOn) {
  Pool pool;
  Mutex mu;
  // The test thread holds the lock, so all three tasks below have to wait.
  ASSERT_TRUE(mu.TryLock());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto cancelled = pool.Spawn(mu.Lock(ctx));
  auto timed = pool.Spawn(mu.Lock(Context::WithTimeout(Context::Background(), 20ms).first));
  std::atomic<bool> got{false};
  auto patient = pool.Spawn([](Mutex& mu, std::atomic<bool>& got) -> asio::awaitable<void> {
    auto r = co_await mu.Lock();
    EXPECT_TRUE(r.has_value());
    got = true;
    mu.Unlock();
  }(mu, got));

  auto t = timed.get();
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Is(errors::ErrDeadlineExceeded));
  // The timed waiter must have left the queue by itself, leaving the cancelled and the patient
  // one.
  AwaitTrue([&] { return mu.Waiters() == 2; });
  cancel();
  auto c = cancelled.get();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(errors::ErrCanceled));
  EXPECT_FALSE(got);
  mu.Unlock();  // the only waiter left is `patient`
  patient.get();
  EXPECT_TRUE(got);
  EXPECT_TRUE(mu.TryLock());
}

// Cancels waiters at the moment the lock is handed over: whichever wins, the lock ends up free.
TEST(MutexTest, CancelRacingHandOverNeverLeaksTheLock) {
  Pool pool;
  Mutex mu;
  std::atomic<int> held{0};
  for (int round = 0; round < 200; ++round) {
    // Also checks the round before: if a cancelled waiter had kept the lock, this would fail.
    ASSERT_TRUE(mu.TryLock());
    std::vector<CancelFunc> cancels;
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < 3; ++i) {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      cancels.push_back(cancel);
      tasks.push_back(pool.Spawn([](Mutex& mu, std::atomic<int>& held, Context ctx) -> asio::awaitable<void> {
        // Only a successful result owns the lock, so only that branch unlocks.
        if (auto r = co_await mu.Lock(ctx)) {
          held++;
          mu.Unlock();
        }
      }(mu, held, ctx)));
    }
    // The pause steps through 0, 50 and so on up to 300 microseconds, so cancellation and
    // hand-over meet the tasks at different stages of queuing.
    std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 50));
    std::thread canceller([&] {
      for (auto& c : cancels) c();
    });
    // Unlocks while the other thread is cancelling, so both may reach the same waiter.
    mu.Unlock();
    canceller.join();
    for (auto& f : tasks) f.get();
  }
  EXPECT_TRUE(mu.TryLock());
  // At least one waiter must have received the lock, or the hand-over was never tested.
  EXPECT_GT(held.load(), 0);
}

TEST(RWMutexTest, ReadersShareWritersExclude) {
  Pool pool;
  RWMutex rw;
  std::atomic<int> readers{0}, writers{0}, max_readers{0};
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 12; ++i) {
    // Tasks 0, 4 and 8 write; the other nine read.
    bool writer = i % 4 == 0;
    tasks.push_back(pool.Spawn([](RWMutex& rw, std::atomic<int>& readers, std::atomic<int>& writers,
                                  std::atomic<int>& max_readers, bool writer) -> asio::awaitable<void> {
      for (int j = 0; j < 20; ++j) {
        if (writer) {
          auto g = co_await rw.ScopedLock();
          EXPECT_EQ(writers.fetch_add(1), 0);
          EXPECT_EQ(readers.load(), 0);
          co_await Sleep(0ms);
          writers.fetch_sub(1);
        } else {
          auto g = co_await rw.ScopedRLock();
          EXPECT_EQ(writers.load(), 0);
          int n = readers.fetch_add(1) + 1;
          int m = max_readers.load();
          // Raises the maximum without a lock. A failed exchange reloads m, and the loop ends once
          // the stored value is at least n.
          while (n > m && !max_readers.compare_exchange_weak(m, n)) {
          }
          co_await Sleep(1ms);
          readers.fetch_sub(1);
        }
      }
    }(rw, readers, writers, max_readers, writer)));
  }
  for (auto& f : tasks) f.get();
  // Shows that readers really overlapped; a lock that let them in one by one would pass the other
  // checks.
  EXPECT_GT(max_readers.load(), 1);
  EXPECT_TRUE(rw.TryLock());
}

TEST(RWMutexTest, QueuedWriterHoldsBackNewReadersAndAbandonedWriterReleasesThem) {
  Pool pool;
  RWMutex rw;
  // A read lock held by the test makes the writer queue, while a reader would still be compatible
  // with it.
  ASSERT_TRUE(rw.TryRLock());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto writer = pool.Spawn(rw.Lock(ctx));
  AwaitTrue([&] { return rw.Waiters() == 1; });
  EXPECT_FALSE(rw.TryRLock());  // the queued writer goes first
  auto reader = pool.Spawn(rw.RLock());
  AwaitTrue([&] { return rw.Waiters() == 2; });
  cancel();
  EXPECT_FALSE(writer.get().has_value());
  EXPECT_TRUE(reader.get().has_value());  // admitted once the writer left the queue
  // Two read locks are out: the test's own and the one the finished reader task obtained. RLock
  // returns no guard, so its lock outlives the task.
  rw.RUnlock();
  rw.RUnlock();
  EXPECT_TRUE(rw.TryLock());
}

TEST(SemaphoreTest, BoundsConcurrencyAndServesInOrder) {
  Pool pool;
  Semaphore sem(3);
  std::atomic<int> active{0}, peak{0};
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 10; ++i) {
    tasks.push_back(pool.Spawn(
        [](Semaphore& sem, std::atomic<int>& active, std::atomic<int>& peak) -> asio::awaitable<void> {
          EXPECT_TRUE((co_await sem.Acquire()).has_value());
          int n = active.fetch_add(1) + 1;
          int m = peak.load();
          while (n > m && !peak.compare_exchange_weak(m, n)) {
          }
          co_await Sleep(2ms);
          active.fetch_sub(1);
          sem.Release();
        }(sem, active, peak)));
  }
  for (auto& f : tasks) f.get();
  // An upper bound only, as how many tasks overlap depends on scheduling.
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.Available(), 3);

  // All 3 units are free, yet a request for 4 must fail at once instead of waiting forever.
  EXPECT_FALSE(pool.Spawn(sem.Acquire(Context::Background(), 4)).get().has_value());
}

TEST(SemaphoreTest, AbandonedLargeRequestLetsSmallerOnesThrough) {
  Pool pool;
  Semaphore sem(2);
  // Leaves 1 of 2 units free: too few for the big request, enough for the small one, which still
  // has to wait behind it.
  ASSERT_TRUE(sem.TryAcquire(1));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto big = pool.Spawn(sem.Acquire(ctx, 2));
  AwaitTrue([&] { return sem.Waiters() == 1; });
  auto small = pool.Spawn(sem.Acquire(Context::Background(), 1));
  AwaitTrue([&] { return sem.Waiters() == 2; });
  cancel();
  EXPECT_FALSE(big.get().has_value());
  EXPECT_TRUE(small.get().has_value());
  // One unit belongs to the test and one to the small request; the abandoned big one took none.
  EXPECT_EQ(sem.Available(), 0);
}

TEST(EventTest, SetWakesAllAndResetRearms) {
  Pool pool;
  Event ev;
  std::vector<std::future<Result<void>>> waiters;
  for (int i = 0; i < 5; ++i) waiters.push_back(pool.Spawn(ev.Wait()));
  AwaitTrue([&] { return ev.Waiters() == 5; });
  ev.Set();
  for (auto& w : waiters) EXPECT_TRUE(w.get().has_value());
  // The event stays set after waking the five, so a late wait succeeds without another Set.
  EXPECT_TRUE(pool.Spawn(ev.Wait()).get().has_value());
  ev.Reset();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  // After Reset nothing sets the event again, so only the context's timeout can end this wait.
  auto r = pool.Spawn(ev.Wait(ctx)).get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Timeout());
}

TEST(ParkerTest, KeepsOneWakeForTheNextWaitAndEndsATimedWaitAtItsTime) {
  Pool pool;
  Parker p(pool.Executor());
  p.Notify();
  p.Notify();
  EXPECT_TRUE(pool.Run(p.Wait()));  // the kept wake
  auto start = Parker::Clock::now();
  // Reaching the time still yields true, since false is kept for cancellation. The start is taken
  // before the wait, so the elapsed time cannot come out too short.
  EXPECT_TRUE(pool.Run(p.Wait(start + 30ms)));  // the two wakes were one: this one ends at its time
  EXPECT_GE(Parker::Clock::now() - start, 30ms);
}

TEST(ParkerTest, WakesAWaiterFromAnyThreadAndEndsOnCancellation) {
  Pool pool;
  Parker p(pool.Executor());
  auto woken = pool.Spawn(p.Wait());
  // A future that is not ready after 20 ms shows the task is parked, so Notify meets a pending
  // wait instead of being kept.
  EXPECT_EQ(woken.wait_for(20ms), std::future_status::timeout);
  p.Notify();
  EXPECT_TRUE(woken.get());

  // A timed wait cancelled before its time ends at once, reporting the cancellation.
  auto strand = asio::make_strand(pool.Executor());
  asio::cancellation_signal cancel;
  // With an hour to go, the timer cannot be what ends this wait.
  auto cancelled = asio::co_spawn(strand, p.Wait(Parker::Clock::now() + 1h),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  EXPECT_EQ(cancelled.wait_for(20ms), std::future_status::timeout);
  // A cancellation signal is not thread-safe, so it is emitted on the strand the coroutine runs
  // on.
  asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_FALSE(cancelled.get());
  // The cancelled wait left nothing behind: the next wake goes to the next wait.
  p.Notify();
  // Had the cancelled wait stayed pending, it would have used up the wake and this wait would
  // hang.
  EXPECT_TRUE(pool.Run(p.Wait()));
}

TEST(ParkerTest, AWaitOutlivingItsParkerEnds) {
  Pool pool;
  auto p = std::make_unique<Parker>(pool.Executor());
  auto waiting = pool.Spawn(p->Wait());
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  // The destructor resumes the pending wait. The coroutine holds its own reference to the shared
  // state, so it can finish after the parker is gone, and it returns true because nobody cancelled
  // it.
  p.reset();
  EXPECT_TRUE(waiting.get());
}

// Every loop reads the value last set, from its slot or, after a Set, afresh; readers off the loops
// and readers racing a writer see a whole value.
TEST(SnapshotTest, ReadersOnEveryLoopSeeTheLatestValue) {
  // Every vector published here counts up from 1, so its size equals its last element; a reader
  // can tell from that alone whether it saw a whole value.
  Snapshot<std::vector<int>> s(std::make_shared<const std::vector<int>>(std::vector<int>{1}));
  // Reads on one loop at a time and waits for each answer, which keeps the captured locals alive
  // while the posted function runs.
  auto read_everywhere = [&] {
    std::vector<int> seen;
    for (unsigned k = 0; k < LoopCount(); ++k) {
      std::promise<int> got;
      auto f = got.get_future();
      PostTo(k, [&] { got.set_value(s.Get()->back()); });
      seen.push_back(f.get());
    }
    return seen;
  };
  // This first pass also fills each loop's slot: a slot starts at version 0 and the snapshot at 1.
  // The pass after Set then proves that a filled slot is refreshed.
  EXPECT_EQ(read_everywhere(), std::vector<int>(LoopCount(), 1));
  s.Set(std::make_shared<const std::vector<int>>(std::vector<int>{1, 2}));
  EXPECT_EQ(read_everywhere(), std::vector<int>(LoopCount(), 2));
  EXPECT_EQ(s.Get()->size(), 2u);  // off the loops

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::promise<void>> done(LoopCount());
  for (unsigned k = 0; k < LoopCount(); ++k) {
    PostTo(k, [&, k] {
      // The loop ends at its count or when the writer is done, whichever comes first.
      for (int i = 0; i < 20000 && !stop; ++i) {
        auto v = s.Get();
        if (static_cast<int>(v->size()) != v->back()) torn.fetch_add(1);
      }
      done[k].set_value();
    });
  }
  // The last vector published has 199 elements, the value every loop must report at the end.
  for (int n = 3; n < 200; ++n) {
    std::vector<int> next(n);
    for (int i = 0; i < n; ++i) next[i] = i + 1;
    s.Set(std::make_shared<const std::vector<int>>(std::move(next)));
  }
  stop = true;
  // The posted functions use s, stop, torn and done by reference, so all of them must finish
  // before the test goes on.
  for (auto& d : done) d.get_future().wait();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(read_everywhere(), std::vector<int>(LoopCount(), 199));
}

}  // namespace
}  // namespace common::sync
