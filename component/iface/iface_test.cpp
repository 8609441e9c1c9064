/*
 * Checks the lookup table against a fixed, invented listing and then once against the real system.
 * The fixture installs a lister that returns its own vector and counts the calls, so tests can
 * change what is listed and see when a rebuild happens. Removing that lister afterwards also
 * empties the cache, which lets the last test see the machine's real interfaces.
 */
#include "component/iface/iface.h"

#include <gtest/gtest.h>

namespace component::iface {
namespace {

// Sets the mask bit by bit from the top of each byte: bits = 12 gives ff f0 00 00. It must not
// exceed 32.
RawInterface::Address V4(std::string_view ip, int bits) {
  auto parsed = common::IP::Parse(ip);
  RawInterface::Address a;
  a.ip = std::string(parsed->Bytes());
  a.mask.assign(4, '\0');
  for (int i = 0; i < bits; ++i) a.mask[i / 8] = static_cast<char>(a.mask[i / 8] | (0x80 >> (i % 8)));
  return a;
}

// Same mask building over 16 bytes, so bits may go up to 128.
RawInterface::Address V6(std::string_view ip, int bits) {
  auto parsed = common::IP::Parse(ip);
  RawInterface::Address a;
  a.ip = std::string(parsed->Bytes());
  a.mask.assign(16, '\0');
  for (int i = 0; i < bits; ++i) a.mask[i / 8] = static_cast<char>(a.mask[i / 8] | (0x80 >> (i % 8)));
  return a;
}

class IfaceTest : public ::testing::Test {
 protected:
  // Each interface covers one case: eth0 has two IPv4 subnets and a link-local address, down0 is
  // not up, ll0 has nothing but a link-local address, and broken0 failed to list its addresses.
  void SetUp() override {
    RawInterface eth;
    eth.index = 2;
    eth.name = "eth0";
    eth.flags = FlagUp | FlagBroadcast;
    eth.addrs = {V4("192.168.1.5", 24), V4("10.0.0.2", 8), V6("fe80::1", 64)};
    RawInterface down;
    down.index = 3;
    down.name = "down0";
    down.flags = 0;
    down.addrs = {V4("172.16.0.1", 16)};
    RawInterface ll;
    ll.index = 4;
    ll.name = "ll0";
    ll.flags = FlagUp;
    ll.addrs = {V6("fe80::1", 64)};
    RawInterface broken;
    broken.name = "broken0";
    broken.addrs_failed = true;
    listed = {eth, down, ll, broken};
    SetListerForTest([this]() -> common::Result<std::vector<RawInterface>> {
      ++builds;
      return listed;
    });
  }
  // The lister captures this fixture, so it must be gone before the fixture is destroyed.
  void TearDown() override { SetListerForTest(nullptr); }

  std::vector<RawInterface> listed;
  int builds = 0;
};

TEST_F(IfaceTest, LookupsAndDownInterfaces) {
  auto eth = ResolveInterface("eth0");
  ASSERT_TRUE(eth);
  EXPECT_EQ((*eth)->Index, 2);
  ASSERT_EQ((*eth)->Addresses.size(), 3u);
  EXPECT_EQ((*eth)->Addresses[0].String(), "192.168.1.5/24");

  ASSERT_TRUE(ResolveInterface("down0"));
  EXPECT_TRUE(ResolveInterfaceByAddr(*common::IP::Parse("172.16.0.1")).error().Is(ErrIfaceNotFound));
  EXPECT_FALSE(*IsLocalIp(*common::IP::Parse("172.16.0.1")));
  EXPECT_TRUE(*IsLocalIp(*common::IP::Parse("10.0.0.2")));
  EXPECT_TRUE(ResolveInterface("broken0").error().Is(ErrIfaceNotFound));
  EXPECT_EQ(ResolveInterface("nope").error().Text(), "interface not found");

  auto by_prefix = ResolveInterfaceByAddr(*common::IP::Parse("10.9.9.9"));
  ASSERT_TRUE(by_prefix);
  EXPECT_EQ((*by_prefix)->Name, "eth0");
}

TEST_F(IfaceTest, PickAddresses) {
  auto eth = *ResolveInterface("eth0");
  EXPECT_EQ(eth->PickIPv4Addr(*common::IP::Parse("10.1.2.3"))->String(), "10.0.0.2/8");
  EXPECT_EQ(eth->PickIPv4Addr(*common::IP::Parse("8.8.8.8"))->String(), "192.168.1.5/24");
  EXPECT_EQ(eth->PickIPv4Addr(common::IP())->String(), "192.168.1.5/24");
  auto ll = *ResolveInterface("ll0");
  // A link-local address is refused as a fallback but accepted when its subnet holds the
  // destination, as the next check shows.
  EXPECT_TRUE(ll->PickIPv6Addr(common::IP()).error().Is(ErrAddrNotFound));
  EXPECT_EQ(ll->PickIPv6Addr(*common::IP::Parse("fe80::2"))->String(), "fe80::1/64");
}

TEST_F(IfaceTest, TableIsKeptUntilReset) {
  ASSERT_TRUE(ResolveInterface("eth0"));
  RawInterface added;
  added.name = "new0";
  added.flags = FlagUp;
  listed.push_back(added);
  // The lister would already return new0, but the kept table still answers.
  EXPECT_FALSE(ResolveInterface("new0"));
  EXPECT_EQ(builds, 1);
  ResetCache();
  EXPECT_TRUE(ResolveInterface("new0"));
  EXPECT_EQ(builds, 2);
}

TEST(IfaceSystem, LoopbackIsListed) {
  auto lo = ResolveInterface("lo");
  ASSERT_TRUE(lo) << lo.error().Text();
  EXPECT_TRUE((*lo)->Flags & FlagLoopback);
  EXPECT_TRUE(*IsLocalIp(*common::IP::Parse("127.0.0.1")));
}

}  // namespace
}  // namespace component::iface
