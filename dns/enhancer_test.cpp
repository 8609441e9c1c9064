/*
 * Checks the enhancer with small in-memory pools and literal addresses, without a server. The
 * tests cover how the mode gates the address checks, what the constructor keeps for each mode, the
 * order of name look-ups, and what PatchFrom carries into a replacement. One test also installs
 * the enhancer process-wide and queries it through the resolver component's free functions.
 */
#include "dns/enhancer.h"

#include <gtest/gtest.h>

namespace dns {
namespace {

using common::IP;
using common::Prefix;
using component::fakeip::Pool;
using component::fakeip::PoolPtr;
using constant::DNSMode;

// Both helpers dereference the parse result unchecked, so they take valid literals only.
IP Ip(std::string_view s) { return *IP::Parse(s); }
PoolPtr MemPool(std::string_view range) { return *Pool::New(*Prefix::Parse(range), 1000, false); }

TEST(ResolverEnhancer, FakeAddressTestsFollowTheRangeAndTheMode) {
  auto e =
      NewEnhancer(true, DNSMode::FakeIP, MemPool("198.18.0.1/16"), MemPool("fc00::/18"), nullptr, 1, false);
  struct Case {
    const char* ip;
    bool fake, broadcast;
  } cases[] = {
      {"198.18.0.1", false, false}, {"198.18.255.255", false, true},
      {"198.18.0.2", true, false},  {"198.18.100.7", true, false},
      {"198.19.0.4", false, false}, {"fc00::1", false, false},
      {"fc00::4", true, false},     {"fc00:3fff:ffff:ffff:ffff:ffff:ffff:ffff", false, true},
  };
  // Holds the same IPv4 range, so there the false results come from the mode and not from a
  // missing pool.
  auto redir = NewEnhancer(true, DNSMode::RedirHost, MemPool("198.18.0.1/16"), nullptr, nullptr, 1, false);
  for (const auto& c : cases) {
    EXPECT_EQ(e->IsFakeIP(Ip(c.ip)), c.fake) << c.ip;
    EXPECT_EQ(e->IsFakeBroadcastIP(Ip(c.ip)), c.broadcast) << c.ip;
    EXPECT_FALSE(redir->IsFakeIP(Ip(c.ip))) << c.ip;
    EXPECT_FALSE(redir->IsFakeBroadcastIP(Ip(c.ip))) << c.ip;
  }
}

TEST(ResolverEnhancer, ModesAndSettings) {
  // Hosts mode is where the two columns part: the constructor makes a mapping for every mode but
  // Normal, while MappingEnabled names only FakeIP and RedirHost.
  struct Case {
    DNSMode mode;
    bool mapping_enabled, has_mapping;
  } cases[] = {{DNSMode::Normal, false, false},
               {DNSMode::FakeIP, true, true},
               {DNSMode::RedirHost, true, true},
               {DNSMode::Hosts, false, true}};
  for (const auto& c : cases) {
    auto e = NewEnhancer(true, c.mode, MemPool("198.18.0.1/16"), nullptr, nullptr, 5, true);
    EXPECT_EQ(e->MappingEnabled(), c.mapping_enabled) << constant::String(c.mode);
    EXPECT_EQ(e->MappingCache() != nullptr, c.has_mapping) << constant::String(c.mode);
    EXPECT_EQ(e->FakeIPPool() != nullptr, c.mode != DNSMode::Normal);
    EXPECT_TRUE(e->UseHosts());
  }
  // Zero and negative values are raised to 1, others are kept. Null pools are accepted even in
  // FakeIP mode.
  for (auto [given, used] : {std::pair{0, 1}, {-5, 1}, {1, 1}, {300, 300}}) {
    EXPECT_EQ(NewEnhancer(false, DNSMode::FakeIP, nullptr, nullptr, nullptr, given, false)->FakeIPTTL(),
              used);
  }
}

TEST(ResolverEnhancer, WithoutIPv6TheIPv6PoolIsIgnored) {
  auto pool6 = MemPool("fc00::/18");
  // The pool knows this address before the enhancer is built, so a miss shows that the pool is not
  // consulted, not that it is empty.
  IP a6 = pool6->Lookup("six.test");
  auto e = NewEnhancer(false, DNSMode::FakeIP, MemPool("198.18.0.1/16"), pool6, nullptr, 1, false);
  EXPECT_EQ(e->FakeIPPool6(), nullptr);
  EXPECT_FALSE(e->FindHostByIP(a6).second);
  EXPECT_FALSE(e->IsFakeIP(a6));
}

TEST(ResolverEnhancer, FindsNamesFromPoolsThenMapping) {
  auto e =
      NewEnhancer(true, DNSMode::FakeIP, MemPool("198.18.0.1/16"), MemPool("fc00::/18"), nullptr, 1, false);
  // Lookup assigns an address to the name; FindHostByIP must then lead back from it.
  IP a = e->FakeIPPool()->Lookup("four.test");
  IP b = e->FakeIPPool6()->Lookup("six.test");
  e->InsertHostByIP(Ip("93.184.216.34"), "real.test");
  EXPECT_EQ(e->FindHostByIP(a), (std::pair<std::string, bool>{"four.test", true}));
  EXPECT_EQ(e->FindHostByIP(b), (std::pair<std::string, bool>{"six.test", true}));
  EXPECT_EQ(e->FindHostByIP(Ip("93.184.216.34")).first, "real.test");
  EXPECT_FALSE(e->FindHostByIP(Ip("10.0.0.1")).second);
  EXPECT_TRUE(e->IsExistFakeIP(a));

  // The flush clears the pools, not what real answers recorded.
  ASSERT_TRUE(e->FlushFakeIP().has_value());
  EXPECT_FALSE(e->FindHostByIP(a).second);
  EXPECT_FALSE(e->FindHostByIP(b).second);
  EXPECT_EQ(e->FindHostByIP(Ip("93.184.216.34")).first, "real.test");

  // Installed process-wide, the dispatcher's look-ups reach it.
  component::resolver::DefaultEnhancer.store(e);
  EXPECT_EQ(component::resolver::FindHostByIP(Ip("93.184.216.34")).first, "real.test");
  EXPECT_TRUE(component::resolver::IsFakeIP(Ip("198.18.0.9")));
  // The enhancer slot is process-wide, so it is emptied for the tests that follow.
  component::resolver::DefaultEnhancer.store(nullptr);
}

// Two enhancers over the same range stand for the ones before and after a configuration is applied
// again.
TEST(ResolverEnhancer, ReapplyingCarriesMemoryOver) {
  auto old_e = NewEnhancer(true, DNSMode::FakeIP, MemPool("198.18.0.1/16"), nullptr, nullptr, 1, false);
  IP a = old_e->FakeIPPool()->Lookup("a.test");
  old_e->InsertHostByIP(Ip("1.1.1.1"), "one.test");
  auto e = NewEnhancer(true, DNSMode::FakeIP, MemPool("198.18.0.1/16"), nullptr, nullptr, 1, false);
  e->PatchFrom(*old_e);
  EXPECT_EQ(e->FindHostByIP(a).first, "a.test");
  EXPECT_EQ(e->FindHostByIP(Ip("1.1.1.1")).first, "one.test");
  // The new pool goes on after the old one's position: a new name never takes an address over.
  EXPECT_EQ(e->FakeIPPool()->Lookup("b.test"), a.Next());
  EXPECT_EQ(e->FindHostByIP(a).first, "a.test");
  // A normal-mode enhancer has nothing to carry.
  auto normal = NewEnhancer(true, DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  // The old side has a pool and a mapping, the new one neither, so PatchFrom must skip both
  // without touching a null pointer.
  normal->PatchFrom(*old_e);
  EXPECT_FALSE(normal->FindHostByIP(Ip("1.1.1.1")).second);
}

}  // namespace
}  // namespace dns
