/*
 * Exercises Deque's capacity changes, ordering and slot clearing, and then Queue's handling of
 * empty and trimmed lists. The ordering test runs the same pushes and pops on a std::deque and
 * compares every popped value, so an error in wrapping or resizing shows up at the first wrong
 * element. Queue does not trim itself; its test pops whenever a put in the loop leaves more than
 * ten.
 */
#include "common/queue/deque.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "common/queue/queue.h"

namespace common::queue {
namespace {

TEST(DequeTest, GrowsAndShrinksByPowersOfTwo) {
  Deque<int> d;
  EXPECT_EQ(d.Cap(), 0u);
  d.PushBack(0);
  EXPECT_EQ(d.Cap(), 8u);
  // The ninth push finds all 8 slots taken and doubles the ring.
  for (int i = 1; i < 9; ++i) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 16u);
  while (d.Len() > 5) d.PopBack();
  // 5 * 4 is 20, not 16, so there is no shrink yet.
  EXPECT_EQ(d.Cap(), 16u);
  d.PopFront();  // 4 left: a quarter of 16
  EXPECT_EQ(d.Cap(), 8u);
  while (d.Len() > 0) d.PopFront();
  EXPECT_EQ(d.Cap(), 8u);  // never below the minimum
}

TEST(DequeTest, KeepsOrderAcrossWrapAndResize) {
  Deque<std::string> d;
  std::deque<std::string> model;
  for (int round = 0; round < 200; ++round) {
    // Pops from the front make the ring wrap; bursts of pushes and pops resize it while wrapped.
    int pushes = round % 7 == 0 ? 20 : 3;
    for (int i = 0; i < pushes; ++i) {
      d.PushBack(std::to_string(round * 100 + i));
      model.push_back(std::to_string(round * 100 + i));
    }
    int pops = round % 5 == 0 ? 15 : 2;
    // Round 5 holds 12 and asks for 15 pops, so the loop must stop when the model is empty.
    for (int i = 0; i < pops && !model.empty(); ++i) {
      if (i % 3 == 2) {
        ASSERT_EQ(d.PopBack(), model.back());
        model.pop_back();
      } else {
        ASSERT_EQ(d.PopFront(), model.front());
        model.pop_front();
      }
    }
    ASSERT_EQ(d.Len(), model.size());
  }
  while (!model.empty()) {
    ASSERT_EQ(d.PopFront(), model.front());
    model.pop_front();
  }
}

TEST(DequeTest, SwapClearAndPreconditions) {
  Deque<std::shared_ptr<int>> d;
  auto held = std::make_shared<int>(1);
  d.PushBack(held);
  d.PushBack(std::make_shared<int>(2));
  d.Swap(1, 1);
  d.Swap(0, 1);
  EXPECT_EQ(*d.PopFront(), 2);
  d.PushBack(std::make_shared<int>(3));
  d.Clear();
  EXPECT_EQ(d.Len(), 0u);
  EXPECT_EQ(d.Cap(), 8u);
  EXPECT_EQ(held.use_count(), 1);  // emptied slots hold no reference

  try {
    d.Swap(0, 3);
    FAIL();
  } catch (const std::out_of_range& e) {
    // Swap checks its first index before the second, so the text names 0, not 3.
    EXPECT_STREQ(e.what(), "deque: index out of range 0 with length 0");
  }
  EXPECT_THROW(d.PopFront(), std::out_of_range);
  EXPECT_THROW(d.PopBack(), std::out_of_range);
}

struct Record {
  int64_t time = 0;
  int delay = 0;
};

TEST(QueueTest, KeepsTheNewestTen) {
  Queue<Record> q(10);
  // An empty queue returns Record{}, hence the zeros.
  EXPECT_EQ(q.Pop().time, 0);
  EXPECT_EQ(q.Last().delay, 0);
  q.Put();
  EXPECT_EQ(q.Len(), 0);
  for (int i = 1; i <= 11; ++i) {
    q.Put(Record{i, i * 10});
    // Only the eleventh put triggers this pop, which drops time 1 and leaves 2 to 11.
    if (q.Len() > 10) q.Pop();
  }
  auto items = q.Copy();
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items.front().time, 2);
  EXPECT_EQ(items.back().time, 11);
  EXPECT_EQ(q.Last().delay, 110);
  q.Put(Record{12, 0}, Record{13, 0});
  EXPECT_EQ(q.Len(), 12);
  EXPECT_EQ(items.size(), 10u);  // a copy does not follow the queue
}

}  // namespace
}  // namespace common::queue
