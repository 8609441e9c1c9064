/*
 * Checks that contexts get distinct, well-formed identifiers, that a connection context keeps its
 * metadata, and that a DNS context follows the cancellation of the context it was built on.
 */
#include <gtest/gtest.h>

#include "context/conn.h"
#include "context/dns.h"

namespace context {
namespace {

TEST(ConnContext, FreshIdentifiersAndPeekableConn) {
  auto md = std::make_shared<constant::Metadata>();
  auto a = NewConnContext(nullptr, md);
  auto b = NewConnContext(nullptr, md);
  EXPECT_NE(a->ID(), b->ID());
  // The high four bits of byte 6 hold the UUID version, and the top two bits of byte 8 the
  // variant, binary 10.
  EXPECT_EQ(a->ID()[6] >> 4, 4);
  EXPECT_EQ(a->ID()[8] & 0xc0, 0x80);
  EXPECT_EQ(a->Metadata().get(), md.get());
  ASSERT_TRUE(a->Conn());
}

TEST(DNSContext, FollowsItsContext) {
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  DNSContext d(ctx);
  EXPECT_EQ(d.Type(), "");
  EXPECT_FALSE(d.Done());
  d.SetType(std::string(DNSTypeFakeIP));
  EXPECT_EQ(d.Type(), "fakeip");
  cancel();
  EXPECT_TRUE(d.Done());
  ASSERT_TRUE(d.Err());
  EXPECT_TRUE(d.Err()->Is(common::errors::ErrCanceled));
  EXPECT_NE(DNSContext(ctx).ID(), d.ID());
  EXPECT_EQ(d.ID(), d.ID());  // drawn once
  EXPECT_EQ(d.ID()[6] & 0xf0, 0x40);
  EXPECT_EQ(d.ID()[8] & 0xc0, 0x80);
}

}  // namespace
}  // namespace context
