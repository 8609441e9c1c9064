/*
 * Checks that a Once runs its function once per Reset, and what a reset or an exception during a
 * run does to its flag.
 */
#include "common/once/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace common::once {
namespace {

TEST(OnceTest, ResetMakesItRunAgain) {
  Once o;
  int runs = 0;
  Reset(o);  // never run: the next Do still runs once
  o.Do([&] { ++runs; });
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  Reset(o);
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(OnceTest, ResetDuringARunClearsThatRunsFlag) {
  Once o;
  std::atomic<bool> inside{false}, release{false};
  std::thread runner([&] {
    o.Do([&] {
      inside = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!inside) std::this_thread::yield();
  // The runner holds the lock until its function returns, so Reset takes effect after that run
  // whichever thread moves first.
  std::thread resetter([&] { Reset(o); });
  release = true;
  runner.join();
  resetter.join();
  EXPECT_FALSE(o.Done());
  int runs = 0;
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(OnceTest, ThrowingRunCountsAsDone) {
  Once o;
  // The flag is set during unwinding, so a failed run is not retried.
  EXPECT_THROW(o.Do([] { throw std::runtime_error("x"); }), std::runtime_error);
  int runs = 0;
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace common::once
