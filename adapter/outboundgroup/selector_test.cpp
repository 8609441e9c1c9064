/*
 * Checks the select group with scripted members and a scripted provider whose list the tests
 * replace at will. The fixture wires two members into one provider and one group. A test changes
 * the choice through the group or the membership through the provider, then reads the effect from
 * Now, a dial or the JSON form. The cases cover the default and explicit choice, a chosen name
 * that is absent from the list, a member's dial error and a group that contains itself.
 */
#include "adapter/outboundgroup/selector.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/group_testutil.h"

namespace adapter::outboundgroup {
namespace {

using adapter::testutil::Await;
using namespace adapter::grouptest;
using constant::AdapterType;

struct SelectorFixture {
  // b is a Socks5 member without UDP, unlike a, so choosing it shows up in SupportUDP.
  Member a = NewMember("a"), b = NewMember("b", AdapterType::Socks5, false);
  std::shared_ptr<ScriptedProvider> p =
      std::make_shared<ScriptedProvider>("g", constant::VehicleType::Compatible);
  std::shared_ptr<Selector> s;
  explicit SelectorFixture(bool disable_udp = false) {
    p->SetProxies({a.proxy, b.proxy});
    GroupCommonOption o;
    o.Name = "g";
    o.URL = "http://t.test/";
    o.DisableUDP = disable_udp;
    s = NewSelector(o, {p});
  }
};

TEST(SelectorTest, FirstMemberUntilChosen) {
  SelectorFixture f;
  EXPECT_EQ(f.s->Now(), "a");
  auto c = Await(f.s->DialContext(Context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_TRUE(c) << c.error().Text();
  // The chain starts at the member that dialed and grows outwards, so the group's name comes last.
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"a", "g"}));
  EXPECT_GE(f.p->touches.load(), 1);
  EXPECT_TRUE(f.s->SupportUDP());

  ASSERT_TRUE(Await(f.s->Set("b")));
  EXPECT_EQ(f.s->Now(), "b");
  EXPECT_FALSE(f.s->SupportUDP());
  auto err = Await(f.s->Set("nope"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "proxy not exist");
  // A refused Set leaves the earlier choice in place.
  EXPECT_EQ(f.s->Now(), "b");

  auto j = nlohmann::json::parse(*f.s->MarshalJSON());
  EXPECT_EQ(j["type"], "Selector");
  EXPECT_EQ(j["now"], "b");
  EXPECT_EQ(j["all"], (nlohmann::json{"a", "b"}));
  EXPECT_EQ(j["testUrl"], "http://t.test/");
}

TEST(SelectorTest, ChoiceFollowsMembership) {
  SelectorFixture f;
  auto c = NewMember("c");
  f.s->ForceSet("c");  // not a member yet: the first member serves
  EXPECT_EQ(f.s->Now(), "a");
  f.p->SetProxies({f.a.proxy, f.b.proxy, c.proxy});
  EXPECT_EQ(f.s->Now(), "c");
  f.p->SetProxies({f.b.proxy});
  // c is gone, so the first member serves, here b; the chosen name is kept, which is why c returns
  // below without another choice.
  EXPECT_EQ(f.s->Now(), "b");
  f.p->SetProxies({f.a.proxy, c.proxy});
  EXPECT_EQ(f.s->Now(), "c");
}

TEST(SelectorTest, DisableUdpAndMemberErrors) {
  SelectorFixture f(true);
  EXPECT_FALSE(f.s->SupportUDP());
  f.a.out->Fail("dial tcp: connection refused");
  auto c = Await(f.s->DialContext(Context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "dial tcp: connection refused");
  EXPECT_EQ(f.p->checks.load(), 0);  // a select group starts no health check
}

TEST(SelectorTest, GroupThatReachesItselfDoesNotRecurse) {
  auto p = std::make_shared<ScriptedProvider>("loop", constant::VehicleType::Compatible);
  GroupCommonOption o;
  o.Name = "loop";
  auto s = NewSelector(o, {p});
  auto self = NewProxy(s);
  // The group now holds the provider, the provider the proxy and the proxy the group, a ring that
  // shared pointers alone would not free.
  p->SetProxies({self});
  EXPECT_FALSE(s->SupportUDP());
  EXPECT_FALSE(s->IsL3Protocol(constant::Metadata{}));
  auto c = Await(s->DialContext(Context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrGroupTooDeep));
  auto u = Await(s->ListenPacketContext(Context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_FALSE(u);
  auto x = NewMember("x");
  p->SetProxies({x.proxy});  // breaks the cycle of references
  EXPECT_EQ(s->Now(), "x");
}

}  // namespace
}  // namespace adapter::outboundgroup
