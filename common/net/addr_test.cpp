/*
 * Checks how addresses are parsed, printed and converted, with the exact error texts for bad
 * input. A custom address prints its own text and yields no address-port pair, while the address
 * it wraps stays reachable through Raw.
 */
#include "common/net/addr.h"

#include <gtest/gtest.h>

namespace common::net {
namespace {

TEST(Socksaddr, ParseHostPortTellsAddressesFromDomains) {
  auto a = Socksaddr::ParseHostPort("[2001:db8::1]:443");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->IsIP());
  EXPECT_EQ(a->String(), "[2001:db8::1]:443");
  auto d = Socksaddr::ParseHostPort("example.org:53");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->IsFqdn());
  EXPECT_EQ(d->Host(), "example.org");
  EXPECT_EQ(d->String(), "example.org:53");
  // 70000 exceeds the 16-bit maximum of 65535, so it fails in the number parser after the split
  // has succeeded; the next case fails in the split itself.
  EXPECT_EQ(Socksaddr::ParseHostPort("example.org:70000").error().Text(),
            "strconv.ParseUint: parsing \"70000\": value out of range");
  EXPECT_EQ(Socksaddr::ParseHostPort("example.org").error().Text(),
            "address example.org: missing port in address");
  EXPECT_TRUE(Socksaddr::Parse("[::1]", 1).IsIP());
  EXPECT_FALSE(Socksaddr().IsValid());
}

TEST(Addr, FacesAndText) {
  auto ap = *AddrPort::Parse("1.2.3.4:80");
  Addr tcp = Addr::Tcp(ap);
  EXPECT_EQ(tcp.Network(), "tcp");
  EXPECT_EQ(tcp.String(), "1.2.3.4:80");
  EXPECT_EQ(tcp.ToAddrPort(), ap);

  Addr domain("tcp", Socksaddr::FromFqdn("example.org", 53));
  EXPECT_FALSE(domain.ToAddrPort());
  EXPECT_EQ(domain.String(), "example.org:53");

  auto inner = std::make_shared<const Addr>(tcp);
  Addr custom = Addr::Custom("pipe", "custom-text", inner);
  EXPECT_EQ(custom.String(), "custom-text");
  EXPECT_FALSE(custom.ToAddrPort());
  EXPECT_EQ(*custom.Raw(), tcp);

  Addr unix_addr = Addr::Unix("/run/x.sock");
  EXPECT_EQ(unix_addr.Network(), "unix");
  EXPECT_EQ(unix_addr.String(), "/run/x.sock");
  EXPECT_TRUE(Addr().IsEmpty());
  // The endpoint is not valid, but the network name is set, so the text is an empty host with port
  // 0.
  EXPECT_EQ(Addr::Udp(AddrPort()).String(), ":0");
}

}  // namespace
}  // namespace common::net
