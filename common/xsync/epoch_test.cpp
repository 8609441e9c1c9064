#include "common/xsync/epoch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace common::xsync {
namespace {

std::atomic<int> g_freed{0};
void CountFree(void* p) {
  delete static_cast<int*>(p);
  g_freed.fetch_add(1);
}

// An object retired while a guard is held elsewhere survives every collection until that guard ends.
TEST(EpochTest, PinnedReaderHoldsBackReclamation) {
  g_freed = 0;
  std::atomic<bool> pinned{false}, release{false};
  std::thread reader([&] {
    EpochGuard g;
    pinned = true;
    while (!release) std::this_thread::yield();
  });
  while (!pinned) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) Retire(new int(i), &CountFree);
  for (int i = 0; i < 5; ++i) EpochCollect();
  EXPECT_EQ(g_freed.load(), 0);
  release = true;
  reader.join();
  EpochCollect();
  EXPECT_EQ(g_freed.load(), 200);
}

TEST(EpochTest, GarbageOfEndedThreadsIsFreed) {
  g_freed = 0;
  std::thread worker([] {
    EpochGuard g;  // still pinned while retiring: nothing can be freed before the thread ends
    for (int i = 0; i < 10; ++i) Retire(new int(i), &CountFree);
  });
  worker.join();
  EpochCollect();
  EXPECT_EQ(g_freed.load(), 10);
  EXPECT_EQ(EpochPending(), 0u);
}

TEST(EpochTest, NestedGuardsPinOnce) {
  g_freed = 0;
  {
    EpochGuard outer;
    { EpochGuard inner; }
    Retire(new int(1), &CountFree);
    EpochCollect();
    EXPECT_EQ(g_freed.load(), 0);  // the outer guard still pins this thread
  }
  EpochCollect();
  EXPECT_EQ(g_freed.load(), 1);
}

}  // namespace
}  // namespace common::xsync
