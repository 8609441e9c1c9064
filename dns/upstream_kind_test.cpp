/*
 * Checks that the table's two lookups agree with each other, and what clients do when a kind has
 * no transport or a response code has an unknown name.
 */
#include "dns/upstream_kind.h"

#include <gtest/gtest.h>

#include "dns/dns_testutil.h"

namespace dns {
namespace {

using testutil::Await;
using testutil::Query;

// What the configuration writes for a scheme is what the client factory reads back.
TEST(UpstreamKindTest, EverySchemeResolvesToAKindServingItsNet) {
  for (const UpstreamKind& k : UpstreamKinds()) {
    // Comparing addresses also proves that no earlier row has the same scheme.
    EXPECT_EQ(UpstreamKindOfScheme(k.scheme), &k) << k.scheme;
    const UpstreamKind* served = UpstreamKindOfNet(k.net);
    ASSERT_NE(served, nullptr) << k.scheme;
    // The makers are compared, not the rows: the net of "http" leads to the "https" row.
    EXPECT_EQ(served->make, k.make) << k.scheme;
  }
  EXPECT_EQ(UpstreamKindOfScheme("ftp"), nullptr);
  EXPECT_EQ(UpstreamKindOfNet("udp"), nullptr);  // a plain client over "udp"
}

TEST(UpstreamKindTest, KindsWithoutATransportFailEveryQuery) {
  auto clients = transform({{"quic", "dns.test:853", nullptr, "", {}, false}}, nullptr);
  ASSERT_EQ(clients.size(), 1u);
  // A client is still made for a kind with a null maker; the failure comes with the query.
  EXPECT_EQ(clients[0]->Address(), "quic://dns.test:853");
  auto r =
      Await(clients[0]->ExchangeContext(common::Context::Background(), Query("x.test.", lib::dns::TypeA)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unsupported DNS upstream kind: quic");
}

TEST(UpstreamKindTest, RcodeNames) {
  EXPECT_EQ(RcodeOf("refused"), lib::dns::RcodeRefused);
  EXPECT_EQ(RcodeOf("success"), lib::dns::RcodeSuccess);
  EXPECT_EQ(RcodeOf("teapot"), std::nullopt);
  EXPECT_EQ(newRCodeClient("teapot")->Rcode(), lib::dns::RcodeServerFailure);
}

}  // namespace
}  // namespace dns
