#include "component/http/byte_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace component::http {
namespace {

// Bytes come out in order across the ring's wrap and across growth with the contents wrapped.
TEST(ByteQueue, OrderAcrossWrapAndGrowth) {
  ByteQueue q;
  uint8_t next_in = 0;
  uint8_t next_out = 0;
  auto put = [&](size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& c : b) c = next_in++;
    q.Append(b.data(), b.size());
  };
  auto take = [&](size_t n) -> size_t {
    std::vector<uint8_t> b(n);
    size_t got = q.Take(b);
    for (size_t i = 0; i < got; ++i) {
      if (b[i] != next_out++) {
        ADD_FAILURE() << "byte " << i << " out of order";
        return got;
      }
    }
    return got;
  };
  put(10000);
  EXPECT_EQ(take(9000), 9000u);
  put(12000);  // wraps the first 16 KiB ring
  EXPECT_EQ(q.Size(), 13000u);
  put(30000);  // grows while wrapped
  EXPECT_EQ(q.Size(), 43000u);
  EXPECT_EQ(take(50000), 43000u);
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(take(10), 0u);
  put(5);
  EXPECT_EQ(q.Front().size(), 5u);
  q.Drop(2);
  next_out += 2;
  EXPECT_EQ(take(10), 3u);
  q.Clear();
  put(1);
  EXPECT_EQ(take(1), 1u);
}

}  // namespace
}  // namespace component::http
