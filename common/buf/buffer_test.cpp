/*
 * Checks the allocator's class choice, refusals and reuse, then the Buffer built on it. Most
 * allocator tests use their own DefaultAllocator, so idle counts start at zero and can be compared
 * exactly; Buffer draws on the process-wide one, where counts are compared with an earlier
 * reading.
 */
#include "common/buf/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/buf/allocator.h"

namespace common::buf {
namespace {

size_t TotalIdle(const DefaultAllocator& a) {
  size_t n = 0;
  for (size_t k = 0; k < kClassCount; ++k) n += a.Idle(k);
  return n;
}

TEST(AllocatorTest, GetPicksTheSmallestFittingClass) {
  struct Case {
    int64_t size;
    size_t capacity;
    int pooled_class;  // -1: not pooled
  } cases[] = {
      {1, 64, 0},      {64, 64, 0},       {65, 128, 1},       {128, 128, 1},      {129, 256, 2},
      {4096, 4096, 6}, {16384, 16384, 8}, {65536, 65536, 10}, {65537, 65537, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A new allocator per case keeps regions pooled by earlier cases out of the counts.
    DefaultAllocator a;
    Block b = a.Get(c.size);
    EXPECT_EQ(b.size, static_cast<size_t>(c.size));
    EXPECT_EQ(b.capacity, c.capacity);
    ASSERT_NE(b.data, nullptr);
    b.data[b.capacity - 1] = 1;  // the whole class size is usable
    ASSERT_TRUE(a.Put(b).has_value());
    EXPECT_EQ(TotalIdle(a), c.pooled_class < 0 ? 0u : 1u);
    if (c.pooled_class >= 0) {
      EXPECT_EQ(a.Idle(c.pooled_class), 1u);
    }
  }
}

TEST(AllocatorTest, ZeroAndNegativeSizes) {
  DefaultAllocator a;
  Block b = a.Get(0);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.capacity, 0u);
  EXPECT_TRUE(a.Put(b).has_value());
  EXPECT_EQ(TotalIdle(a), 0u);
  try {
    a.Get(-1);
    FAIL() << "negative size accepted";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "alloc.Get: len out of range");
  }
}

TEST(AllocatorTest, PutFilesByCapacity) {
  DefaultAllocator a;
  // A short list cut from a 4096-byte region returns the whole region to its class.
  Block cut = a.Get(4096).Slice(10);
  // Put looks at the capacity, still 4096 after Slice, and not at the size of 10.
  ASSERT_TRUE(a.Put(cut).has_value());
  EXPECT_EQ(a.Idle(6), 1u);

  // A foreign region of a class size is accepted.
  ASSERT_TRUE(a.Put(NewRegion(65536)).has_value());
  EXPECT_EQ(a.Idle(10), 1u);

  // 100 is not a power of two, so Put refuses it and the test must free the region itself.
  Block odd = NewRegion(100);
  auto r = a.Put(odd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "allocator Put() incorrect buffer size");
  EXPECT_TRUE(r.error().Is(ErrIncorrectBufferSize));
  odd.data[99] = 1;  // still the caller's
  std::free(odd.data);

  // 32 is a power of two but below the smallest class, so it is freed and the total stays at the
  // two regions pooled above.
  ASSERT_TRUE(a.Put(NewRegion(32)).has_value());
  EXPECT_EQ(TotalIdle(a), 2u);
}

// Sizes 100 and 120 both fall in the 128-byte class, and the same thread uses the same shard, so
// the second Get pops the region just returned.
TEST(AllocatorTest, ReusesRegionsOfAClass) {
  DefaultAllocator a;
  Block b = a.Get(100);
  uint8_t* p = b.data;
  ASSERT_TRUE(a.Put(b).has_value());
  Block again = a.Get(120);
  EXPECT_EQ(again.data, p);
  EXPECT_EQ(TotalIdle(a), 0u);
  ASSERT_TRUE(a.Put(again).has_value());
}

TEST(AllocatorTest, ConcurrentHoldersNeverShareARegion) {
  DefaultAllocator a;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Block> held;
      for (int i = 0; i < 2000; ++i) {
        // Sizes run from 1 to 70000, so both pooled classes and plain regions above 64 KiB are
        // exercised.
        Block b = a.Get(1 + (i * 977 + t * 131) % 70000);
        // Each thread fills its regions with its own value, 1 to 8, so a region held by two
        // threads at once can show up as a foreign byte in the check below.
        std::memset(b.data, t + 1, b.size);
        held.push_back(b);
        // Holding the last eight regions leaves time for other threads to write before the oldest
        // one is checked and returned.
        if (held.size() > 8) {
          Block old = held.front();
          held.erase(held.begin());
          for (size_t j = 0; j < old.size; ++j) {
            if (old.data[j] != t + 1) {
              failures++;
              break;
            }
          }
          (void)a.Put(old);
        }
      }
      for (Block b : held) (void)a.Put(b);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(BufferTest, ManagedBufferReturnsItsRegionOnRelease) {
  auto& pa = dynamic_cast<DefaultAllocator&>(ProcessAllocator());
  size_t before = pa.Idle(ClassOf(16384));
  Buffer b = Buffer::New(16384);
  EXPECT_TRUE(b.Managed());
  EXPECT_EQ(b.Cap(), 16384u);
  EXPECT_TRUE(b.IsEmpty());
  // New reuses an idle region if this thread's shard has one, lowering the count by one; with none
  // idle it allocates, and the count stays 0.
  size_t taken = before == 0 ? 0 : before - 1;
  EXPECT_EQ(pa.Idle(ClassOf(16384)), taken);

  b.IncRef();
  b.Release();  // an extra holder remains: the region stays
  EXPECT_NE(b.Data(), nullptr);
  EXPECT_EQ(pa.Idle(ClassOf(16384)), taken);
  // DecRef alone returns nothing; the region goes back only with the next Release.
  b.DecRef();
  b.Release();
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(b.Cap(), 0u);
  EXPECT_EQ(pa.Idle(ClassOf(16384)), taken + 1);
}

TEST(BufferTest, UnmanagedBufferReleasesNothing) {
  uint8_t mem[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Buffer b = Buffer::As(mem);
  EXPECT_FALSE(b.Managed());
  EXPECT_EQ(b.Len(), 8u);
  b.Release();
  // Release leaves an unmanaged buffer wholly unchanged, so it still points at mem.
  EXPECT_EQ(b.Data(), mem);
}

TEST(BufferTest, CursorsAndHeadroom) {
  Buffer b = Buffer::New(64);
  // Start and end are both 8 and Reserve lowers the capacity from 64 to 60, which leaves 60 - 8 =
  // 52 free bytes.
  b.Resize(8, 0);  // front headroom for a header
  b.Reserve(4);    // rear headroom
  EXPECT_EQ(b.FreeLen(), 52u);
  const uint8_t payload[] = {'a', 'b', 'c'};
  EXPECT_EQ(b.Write(payload), 3u);
  auto hdr = b.ExtendHeader(2);
  hdr[0] = 'h';
  hdr[1] = 'd';
  EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "hdabc");
  // Dropping 'h' moves start from 6 to 7, and keeping three bytes sets end to 10.
  b.Advance(1);
  b.Truncate(3);
  EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "dab");
  std::vector<uint8_t> big(100, 'x');
  size_t room = b.FreeLen();
  // 50 of the 100 bytes fit, up to the lowered capacity of 60; OverCap then opens the last 4.
  EXPECT_EQ(b.Write(big), room);
  EXPECT_TRUE(b.IsFull());
  b.OverCap(4);
  EXPECT_EQ(b.FreeLen(), 4u);
  EXPECT_THROW(b.Extend(5), std::out_of_range);
  EXPECT_THROW(b.ExtendHeader(b.Start() + 1), std::out_of_range);
}

}  // namespace
}  // namespace common::buf
