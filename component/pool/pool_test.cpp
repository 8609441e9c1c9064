/*
 * Checks the packet buffer's size, the reuse of a growable buffer after its return, and the
 * process-wide Get and Put.
 */
#include "component/pool/pool.h"

#include <gtest/gtest.h>

namespace component::pool {
namespace {

TEST(PoolTest, NewPacketIsAnEmptyManaged16KiBBuffer) {
  common::buf::Buffer b = NewPacket();
  EXPECT_TRUE(b.Managed());
  EXPECT_EQ(b.Cap(), 16384u);
  EXPECT_EQ(b.Start(), 0u);
  EXPECT_EQ(b.End(), 0u);
}

TEST(PoolTest, GrowableBuffersComeBackEmpty) {
  auto b = GetBuffer();
  b->WriteString("hello");
  b->WriteByte('!');
  uint8_t out[3];
  EXPECT_EQ(b->Read(out), 3u);
  EXPECT_EQ(b->Len(), 3u);
  BytesBuffer* p = b.get();
  PutBuffer(std::move(b));
  auto again = GetBuffer();
  // The cache hands out the buffer returned last on this thread, so the same object comes back.
  EXPECT_EQ(again.get(), p);
  EXPECT_EQ(again->Len(), 0u);
  EXPECT_TRUE(again->Bytes().empty());
}

TEST(PoolTest, ProcessWideGetAndPut) {
  Block b = Get(65);
  // A request for 65 bytes is rounded up to a block of 128.
  EXPECT_EQ(b.capacity, 128u);
  EXPECT_TRUE(Put(b).has_value());
  EXPECT_FALSE(Put(common::buf::Block{nullptr, 0, 100}).has_value());
}

}  // namespace
}  // namespace component::pool
