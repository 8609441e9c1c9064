#include <gtest/gtest.h>

#include "listener/config/tun.h"
#include "listener/config/tunnel.h"

namespace listener::config {
namespace {

using common::structure::Value;

common::Prefix P(std::string_view s) { return *common::Prefix::Parse(s); }

TEST(TunnelEntry, CompactText) {
  struct Case {
    std::string text;
    std::string err;  // empty: accepted
  } cases[] = {
      {"tcp/udp,127.0.0.1:6553,10.0.0.1:53,relay", ""},
      {" tcp/udp , 127.0.0.1:6553 ,10.0.0.1:53 , relay ", ""},
      {"tcp / udp,127.0.0.1:6553,10.0.0.1:53", "invalid tunnel network tcp "},
      {"TCP,127.0.0.1:1,10.0.0.1:2", "invalid tunnel network TCP"},
      {"tcp,127.0.0.1:1", "invalid tunnel config tcp,127.0.0.1:1"},
      {"tcp,a:1,b:2,c,d", "invalid tunnel config tcp,a:1,b:2,c,d"},
      {"tcp,127.0.0.1,10.0.0.1:53", "invalid tunnel target or address 127.0.0.1"},
      {"tcp,:1,[::1]", "invalid tunnel target or address [::1]"},
  };
  for (const auto& c : cases) {
    auto r = ParseTunnel(Value(c.text));
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(r->Network, (std::vector<std::string>{"tcp", "udp"}));
      EXPECT_EQ(r->Address, "127.0.0.1:6553");
      EXPECT_EQ(r->Target, "10.0.0.1:53");
      EXPECT_EQ(r->Proxy, "relay");
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  auto three = ParseTunnel(Value(std::string("tcp ,127.0.0.1:6553,10.0.0.1:53")));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->Network, std::vector<std::string>{"tcp"});
  EXPECT_EQ(three->Proxy, "");
}

TEST(TunnelEntry, MappingTakenUnchecked) {
  common::structure::Map m;
  m.push_back({Value(std::string("network")), Value(common::structure::List{Value(std::string("sctp"))})});
  m.push_back({Value(std::string("address")), Value(std::string("x"))});
  m.push_back({Value(std::string("target")), Value(std::string("y:1"))});
  auto r = ParseTunnel(Value(std::move(m)));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Network, std::vector<std::string>{"sctp"});
  EXPECT_EQ(r->Address, "x");
  EXPECT_EQ(r->Target, "y:1");
}

TEST(TunRecord, SortOrdersPrefixesByFamilyLengthAddress) {
  Tun t;
  t.Inet4Address = {P("::1/128"), P("10.0.0.0/16"), P("10.0.0.0/8"), P("9.0.0.0/16"), common::Prefix()};
  t.DNSHijack = {"udp://b:53", "any:53"};
  t.LoopbackAddress = {*common::IP::Parse("10.0.0.2"), *common::IP::Parse("10.0.0.1")};
  t.ExcludeDstPort = {443, 80};
  t.Sort();
  EXPECT_EQ(t.Inet4Address, (std::vector<common::Prefix>{common::Prefix(), P("10.0.0.0/8"), P("9.0.0.0/16"),
                                                         P("10.0.0.0/16"), P("::1/128")}));
  EXPECT_EQ(t.DNSHijack, (std::vector<std::string>{"any:53", "udp://b:53"}));
  EXPECT_EQ(t.LoopbackAddress[0].String(), "10.0.0.2");
  EXPECT_EQ(t.ExcludeDstPort, (std::vector<uint16_t>{443, 80}));
}

TEST(TunRecord, EqualComparesEveryListIncludingExcludePorts) {
  Tun a;
  a.Enable = true;
  a.DNSHijack = {"b:53", "a:53"};
  a.RouteAddress = {P("10.0.0.0/8")};
  Tun b = a;
  b.DNSHijack = {"a:53", "b:53"};
  EXPECT_FALSE(a.Equal(b));
  a.Sort();
  b.Sort();
  EXPECT_TRUE(a.Equal(b));

  std::vector<std::function<void(Tun&)>> changes = {
      [](Tun& t) { t.LoopbackAddress = {*common::IP::Parse("127.0.0.2")}; },
      [](Tun& t) { t.ExcludeSrcPort = {53}; },
      [](Tun& t) { t.ExcludeSrcPortRange = {"1:2"}; },
      [](Tun& t) { t.ExcludeDstPort = {53}; },
      [](Tun& t) { t.ExcludeDstPortRange = {"1:2"}; },
      [](Tun& t) { t.RouteAddress = {P("10.0.0.0/9")}; },
      [](Tun& t) { t.Device = "Tun0"; },
      [](Tun& t) { t.SendMsgX = true; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    Tun c = a;
    changes[i](c);
    EXPECT_FALSE(a.Equal(c)) << i;
    EXPECT_FALSE(c.Equal(a)) << i;
  }
}

}  // namespace
}  // namespace listener::config
