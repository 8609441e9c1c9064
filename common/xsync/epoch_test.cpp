#include "common/xsync/epoch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/xsync/recycler.h"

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

// A deleter that retires again (an object whose destruction unlinks another) only queues: however
// long the chain, deleters never run inside one another, so the stack does not grow with it.
int g_depth = 0, g_max_depth = 0, g_chain_left = 0;
void ChainFree(void* p) {
  g_max_depth = std::max(g_max_depth, ++g_depth);
  delete static_cast<int*>(p);
  if (g_chain_left > 0) {
    --g_chain_left;
    Retire(new int(0), &ChainFree);
  }
  --g_depth;
}

TEST(EpochTest, DeleterThatRetiresDoesNotNest) {
  g_chain_left = 200000;
  for (int i = 0; i < 1000; ++i) Retire(new int(0), &ChainFree);
  for (int i = 0; i < 100000 && (g_chain_left > 0 || EpochPending() > 0); ++i) EpochCollect();
  EXPECT_EQ(g_chain_left, 0);
  EXPECT_EQ(EpochPending(), 0u);
  EXPECT_EQ(g_max_depth, 1);
}

struct Held {
  std::shared_ptr<int> v;
};

// A recycled record lives while any guard may see it, and what it holds is released once none can,
// including the records that the shared reclaimer takes over when a thread's queue is full.
TEST(RecyclerTest, PinnedReaderHoldsBackAndRecordsAreReleased) {
  auto value = std::make_shared<int>(1);
  std::atomic<bool> pinned{false}, release{false};
  std::thread reader([&] {
    EpochGuard g;
    pinned = true;
    while (!release) std::this_thread::yield();
  });
  while (!pinned) std::this_thread::yield();
  Recycler<Held>::Retire(Recycler<Held>::New(value));
  for (int i = 0; i < 1000; ++i) Recycler<Held>::Retire(Recycler<Held>::New(nullptr));
  EpochCollect();
  EXPECT_EQ(value.use_count(), 2);
  release = true;
  reader.join();
  for (int i = 0; i < 1000; ++i) Recycler<Held>::Retire(Recycler<Held>::New(nullptr));
  EpochCollect();
  EXPECT_EQ(value.use_count(), 1);
}

TEST(RecyclerTest, RecordsOfAnEndedThreadAreReleased) {
  auto value = std::make_shared<int>(1);
  std::thread worker([&] {
    EpochGuard g;  // pinned: none of these can be destroyed before the thread ends
    for (int i = 0; i < 10; ++i) Recycler<Held>::Retire(Recycler<Held>::New(value));
  });
  worker.join();
  EpochCollect();
  EXPECT_EQ(value.use_count(), 1);
}

}  // namespace
}  // namespace common::xsync
