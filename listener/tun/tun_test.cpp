// The TUN listener's pure parts: ranges, hijack entries, hardware addresses, the route and rule
// plan, the system stack's NAT rewrite and the dialer's interface finder.
#include "listener/tun/tun.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/structure/value.h"
#include "component/iface/iface.h"
#include "component/resolver/resolver.h"
#include "lib/dns/msg.h"
#include "lib/netstack/packet.h"
#include "listener/inbound/parse.h"
#include "listener/inbound/tun.h"
#include "listener/serve/server_testutil.h"
#include "listener/tun/finder.h"
#include "listener/tun/handler.h"
#include "listener/tun/nat.h"
#include "listener/tun/route.h"
#include "listener/tun/route_set.h"
#include "test/kit/log_capture.h"

namespace listener::tun {
namespace {

// These helpers unwrap the parse result without looking at it, so they are meant for literals that
// are known to parse.
common::IP Ip(const char* s) { return *common::IP::Parse(s); }
common::Prefix P(const char* s) { return *common::Prefix::Parse(s); }
common::AddrPort AP(const char* s) { return *common::AddrPort::Parse(s); }

// Each text goes alone into a fresh vector, so an accepted one must leave exactly one range. The
// `error` field picks the branch, and `want` is ignored for refused texts.
TEST(TunParse, Ranges) {
  struct Case {
    std::string text;
    uint32_t max;
    std::string error;  // empty: accepted
    rtnl::Range want;
  };
  // The base is read per number, not per range: "0x10:0b11" gives 16 and 3, and both "010" and
  // "0o10" give 8. Two limits fail differently: 4294967296 is one above UINT32_MAX and fails as a
  // number, while 70000 is a good number that only exceeds the `max` of 65535.
  const std::vector<Case> cases = {
      {"1000:2000", UINT32_MAX, "", {1000, 2000}},
      {"0x10:0b11", UINT32_MAX, "", {16, 3}},  // start above end is kept as written
      {"010:0o10", UINT32_MAX, "", {8, 8}},
      {"4294967295:0", UINT32_MAX, "", {UINT32_MAX, 0}},
      {"2000", UINT32_MAX, "missing ':' in range: 2000", {}},
      {":2000", UINT32_MAX, "missing range start: :2000", {}},
      {"1000:", UINT32_MAX, "missing range end: 1000:", {}},
      {"x:1", UINT32_MAX, "parse range start: strconv.ParseUint: parsing \"x\": invalid syntax", {}},
      {"1:4294967296",
       UINT32_MAX,
       "parse range end: strconv.ParseUint: parsing \"4294967296\": value out of range",
       {}},
      {"1:70000", 65535, "range out of bounds: 1:70000 (at most 65535)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<rtnl::Range> out;
    auto r = ParseRange({c.text}, out, c.max);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0], c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

// Each case spoils one setting of an otherwise identical config, so the error has to come from
// that setting. The message must name the setting before the reason, which is what lets a user
// find the wrong entry.
TEST(TunParse, NewRefusesBadSettingsBeforeOpeningAnything) {
  struct Case {
    const char* name;
    std::function<void(config::Tun&)> set;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"uid range", [](config::Tun& t) { t.IncludeUIDRange = {":2000"}; },
       "parse include_uid_range: missing range start: :2000"},
      {"exclude uid range", [](config::Tun& t) { t.ExcludeUIDRange = {"5"}; },
       "parse exclude_uid_range: missing ':' in range: 5"},
      {"src port above 65535", [](config::Tun& t) { t.ExcludeSrcPortRange = {"1:65536"}; },
       "parse exclude_src_port_range: range out of bounds: 1:65536 (at most 65535)"},
      {"dst port above 65535", [](config::Tun& t) { t.ExcludeDstPortRange = {"70000:70001"}; },
       "parse exclude_dst_port_range: range out of bounds: 70000:70001 (at most 65535)"},
      {"mac", [](config::Tun& t) { t.IncludeMACAddress = {"00:11:22"}; },
       "parse include_mac_address: address 00:11:22: invalid MAC address"},
      {"hijack without port", [](config::Tun& t) { t.DNSHijack = {"10.0.0.2"}; },
       "parse dns-hijack url error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Tun t;
    t.Enable = true;
    t.Device = "kvxnever0";
    c.set(t);
    // New is a coroutine, so RunTask drives it to its result before anything is checked.
    auto r = tunnel::testutil::RunTask(New(t, listener::testutil::DirectTunnel()));
    ASSERT_FALSE(r);
    // Only the first `c.error.size()` characters are compared. That leaves the tail open for the
    // hijack case, which fixes the leading text and nothing about the reason behind it.
    EXPECT_EQ(r.error().Text().substr(0, c.error.size()), c.error) << r.error().Text();
  }
}

// A descriptor that cannot be queried is not fatal at first: the configured device name is used
// instead, with one warning. Setup with the same descriptor then fails, and that failure is the
// one New returns.
TEST(TunParse, UnreadableDescriptorWarnsThenFailsOnce) {
  testkit::LogCapture logs;
  config::Tun t;
  t.Enable = true;
  t.Device = "kvxfallback0";
  t.FileDescriptor = 987654;  // not open
  auto r = tunnel::testutil::RunTask(New(t, listener::testutil::DirectTunnel()));
  ASSERT_FALSE(r);
  // `rfind(text, 0) == 0` means "starts with", so the system's own error wording after TUNGETIFF
  // is not fixed here.
  EXPECT_EQ(r.error().Text().rfind("configure tun interface: TUNGETIFF: ", 0), 0u) << r.error().Text();
  EXPECT_EQ(
      logs.Count("[TUN] get tun name failed for fd 987654, fallback to use tun interface name kvxfallback0"),
      1);
  EXPECT_EQ(logs.Count("Start Tun interface timeout"), 0);
}

TEST(TunParse, HardwareAddresses) {
  // The length 6 has to be given: the bytes begin with zero, and a string built from the pointer
  // alone would end there and be empty.
  EXPECT_EQ(*ParseMAC("00:00:5e:00:53:01"), std::string("\x00\x00\x5e\x00\x53\x01", 6));
  EXPECT_EQ(*ParseMAC("00-00-5E-00-53-01"), std::string("\x00\x00\x5e\x00\x53\x01", 6));
  EXPECT_EQ(*ParseMAC("0000.5e00.5301"), std::string("\x00\x00\x5e\x00\x53\x01", 6));
  EXPECT_EQ(ParseMAC("02:00:5e:10:00:00:00:01")->size(), 8u);
  // In order: empty text, five bytes instead of six, mixed separators, a digit that is not
  // hexadecimal, and a last dotted group with three digits instead of four.
  for (const char* bad : {"", "00:00:5e:00:53", "00:00:5e-00:53:01", "0g:00:5e:00:53:01", "0000.5e00.530"}) {
    EXPECT_FALSE(ParseMAC(bad)) << bad;
  }
}

TEST(TunHijack, EntriesAndTheTunsOwnDnsAddress) {
  config::Tun t;
  t.DNSHijack = {"any:53", "udp://10.0.0.2:53", "tcp://[fd00::2]:5353", "0.0.0.0:5353"};
  t.Inet4Address = {P("198.18.0.1/30")};
  t.Inet6Address = {P("fdfe:dcba:9876::1/126")};
  auto dns = ParseDNSHijack(t);
  ASSERT_TRUE(dns) << dns.error().Text();
  std::vector<common::AddrPort> want = {AP("0.0.0.0:53"),     AP("10.0.0.2:53"),
                                        AP("[fd00::2]:5353"), AP("0.0.0.0:5353"),
                                        AP("198.18.0.2:53"),  AP("[fdfe:dcba:9876::2]:53")};
  EXPECT_EQ(*dns, want);
}

TEST(TunHijack, WhichDestinationsAreHijacked) {
  struct Case {
    std::vector<std::string> entries;
    const char* destination;
    bool hijacked;
  };
  const std::vector<Case> cases = {
      {{"any:53"}, "1.2.3.4:53", true},
      {{"any:53"}, "[2001:db8::1]:53", true},  // the family of the entry does not matter
      {{"any:53"}, "1.2.3.4:5353", false},
      {{}, "198.18.0.2:53", true},  // the TUN's own DNS address
      {{}, "198.18.0.3:53", false},
      {{"udp://10.0.0.2:53"}, "10.0.0.2:53", true},
      {{"udp://10.0.0.2:53"}, "10.0.0.3:53", false},
      // An unspecified entry matches its own port everywhere, not port 53.
      {{"0.0.0.0:5353"}, "8.8.8.8:5353", true},
      {{"0.0.0.0:5353"}, "8.8.8.8:53", false},
      {{"[::]:853"}, "9.9.9.9:853", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    config::Tun t;
    t.DNSHijack = c.entries;
    t.Inet4Address = {P("198.18.0.1/30")};
    auto dns = ParseDNSHijack(t);
    ASSERT_TRUE(dns);
    // The executor is empty and the second argument null because the decision needs nothing but
    // the parsed destinations, and no I/O is started.
    Handler h({}, nullptr, *dns, t.Inet4Address, {}, false);
    EXPECT_EQ(h.ShouldHijackDns(AP(c.destination)), c.hijacked);
  }
}

TEST(TunIcmp, LocalEchoOrForwarding) {
  Handler h({}, nullptr, {}, {P("198.18.0.1/30")}, {P("fdfe:dcba:9876::1/126")}, false);
  EXPECT_FALSE(h.PrepareConnection("icmp", Ip("198.18.0.1"), Ip("198.18.0.3")));
  EXPECT_FALSE(h.PrepareConnection("icmp", Ip("fdfe:dcba:9876::1"), Ip("fdfe:dcba:9876::2")));
  EXPECT_TRUE(h.PrepareConnection("icmp", Ip("198.18.0.1"), Ip("10.1.2.3")));
  EXPECT_FALSE(h.PrepareConnection("tcp", Ip("198.18.0.1"), Ip("10.1.2.3")));
  Handler off({}, nullptr, {}, {P("198.18.0.1/30")}, {}, true);
  EXPECT_FALSE(off.PrepareConnection("icmp", Ip("198.18.0.1"), Ip("10.1.2.3")));
}

TEST(TunRoutes, PlanOfTheDefaultSettings) {
  Options o;
  o.AutoRoute = true;
  o.IPRoute2TableIndex = 2022;
  o.IPRoute2RuleIndex = 9000;
  o.AutoRedirectOutputMark = 8228;
  o.Inet4Address = {P("198.18.0.1/30")};
  // PlanRoutes only computes the plan from the options and the interface index, here 7, so no
  // privileges or real device are needed.
  auto plan = PlanRoutes(o, 7);
  ASSERT_EQ(plan.routes.size(), 1u);
  EXPECT_EQ(plan.routes[0].table, 2022u);
  EXPECT_EQ(plan.routes[0].destination, P("0.0.0.0/0"));
  EXPECT_EQ(plan.routes[0].oif, 7);
  ASSERT_EQ(plan.rules.size(), 2u);  // the mark bypass, the capture; nothing for IPv6
  // Linux tries rules with lower priority numbers first. Traffic carrying mark 8228 must therefore
  // meet the main table at 9000 before the capture at 9001, or it would be sent into the TUN
  // again.
  EXPECT_EQ(plan.rules[0].priority, 9000u);
  EXPECT_EQ(plan.rules[0].table, rtnl::kTableMain);
  EXPECT_EQ(plan.rules[0].fwmark, 8228u);
  EXPECT_EQ(plan.rules[1].priority, 9001u);
  EXPECT_EQ(plan.rules[1].table, 2022u);
  EXPECT_EQ(plan.rules[1].action, rtnl::kRuleToTable);

  o.AutoRoute = false;
  EXPECT_TRUE(PlanRoutes(o, 7).rules.empty());
}

// Strict routing matters here because only an IPv4 TUN address is set. IPv6 traffic of the
// captured users cannot enter the TUN, so it gets unreachable rules instead of slipping out past
// it.
TEST(TunRoutes, FiltersBecomeRulesAndStrictRouteClosesTheOtherFamily) {
  Options o;
  o.AutoRoute = true;
  o.StrictRoute = true;
  o.IPRoute2TableIndex = 100;
  o.IPRoute2RuleIndex = 500;
  o.Inet4Address = {P("198.18.0.1/30")};
  o.Inet4RouteAddress = {P("10.0.0.0/8"), P("172.16.0.0/12")};
  o.Inet4RouteExcludeAddress = {P("10.1.0.0/16")};
  o.IncludeUID = {{0, 0}, {1000, 1999}};
  o.ExcludeUID = {{33, 33}};
  o.ExcludeSrcPort = {{22, 22}};
  o.ExcludeDstPort = {{53, 53}};
  o.ExcludeInterface = {"docker0"};
  auto plan = PlanRoutes(o, 9);

  std::vector<std::pair<std::string, uint8_t>> routes;
  for (const auto& r : plan.routes) routes.emplace_back(r.destination.String(), r.type);
  EXPECT_EQ(routes, (std::vector<std::pair<std::string, uint8_t>>{{"10.0.0.0/8", rtnl::kRouteUnicast},
                                                                  {"172.16.0.0/12", rtnl::kRouteUnicast},
                                                                  {"10.1.0.0/16", rtnl::kRouteThrow}}));

  int bypass = 0, capture4 = 0, unreachable6 = 0, dport = 0;
  for (const auto& r : plan.rules) {
    if (r.priority == 500) {
      ++bypass;
      EXPECT_EQ(r.table, rtnl::kTableMain);
      if (r.dport_range) {
        ++dport;
        // A port can only be matched together with a transport protocol, so one excluded
        // destination port becomes two rules: protocol 6 for TCP and 17 for UDP.
        EXPECT_TRUE(r.ip_proto == 6 || r.ip_proto == 17);
      }
    } else if (r.family == 2) {
      // Family 2 is AF_INET. The two included UID ranges, 0 to 0 and 1000 to 1999, each need a
      // capture rule of their own, since one rule holds one range; the IPv6 side repeats the pair
      // as unreachable.
      ++capture4;
      EXPECT_EQ(r.priority, 501u);
      EXPECT_EQ(r.table, 100u);
      EXPECT_TRUE(r.uid_range);
    } else {
      ++unreachable6;
      EXPECT_EQ(r.action, rtnl::kRuleUnreachable);
      EXPECT_TRUE(r.uid_range);
    }
  }
  EXPECT_EQ(bypass, 5);  // uid, sport, dport for TCP and UDP, oif
  EXPECT_EQ(dport, 2);
  EXPECT_EQ(capture4, 2);
  EXPECT_EQ(unreachable6, 2);
}

TEST(TunRoutes, RuleSetRangesBecomeTheFewestPrefixes) {
  struct Case {
    const char* from;
    const char* to;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0", "10.0.0.255", "10.0.0.0/24"},
      {"1.2.3.4", "1.2.3.4", "1.2.3.4/32"},
      {"10.0.0.1", "10.0.0.6", "10.0.0.1/32 10.0.0.2/31 10.0.0.4/31 10.0.0.6/32"},
      {"0.0.0.0", "255.255.255.255", "0.0.0.0/0"},
      {"255.255.255.254", "255.255.255.255", "255.255.255.254/31"},
      {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::/0"},
      {"2001:db8::", "2001:db8::1:0", "2001:db8::/112 2001:db8::1:0/128"},
      {"::1", "::", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    std::string got;
    for (const auto& p : RangePrefixes({Ip(c.from), Ip(c.to)})) got += (got.empty() ? "" : " ") + p.String();
    EXPECT_EQ(got, c.want);
  }
}

TEST(TunRoutes, RuleSetPrefixesJoinTheListsAndNamedSetsDropTheDefaultRoute) {
  Options o;
  o.AutoRoute = true;
  o.IPRoute2TableIndex = 2022;
  o.IPRoute2RuleIndex = 9000;
  o.Inet4Address = {P("198.18.0.1/30")};
  o.Inet6Address = {P("fdfe:dcba:9876::1/126")};
  o.Inet4RouteAddress = {P("10.0.0.0/8")};
  // This flag says that sets are named for routes. It keeps a family whose sets are still empty
  // from being taken for one without any restriction, which would route everything.
  o.route_address_set = true;
  o.inet4_route_address_set = {P("10.0.0.0/8"), P("192.0.2.0/24")};  // one given twice is one route
  o.inet4_route_exclude_address_set = {P("192.0.2.128/25")};
  auto routes = [](const RoutePlan& plan) {
    std::vector<std::string> out;
    for (const auto& r : plan.routes) {
      out.push_back(r.destination.String() + (r.type == rtnl::kRouteThrow ? " throw" : ""));
    }
    return out;
  };
  auto plan = PlanRoutes(o, 7);
  // IPv6 has no prefix from its sets yet: no route, while its capture rule stays.
  EXPECT_EQ(routes(plan), (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24", "192.0.2.128/25 throw"}));
  // One capture rule per family; no output mark is set here, so there is no bypass rule beside
  // them.
  EXPECT_EQ(plan.rules.size(), 2u);
  // Without sets named for routes, a family without prefixes takes the default route.
  o.route_address_set = false;
  o.Inet4RouteAddress.clear();
  o.inet4_route_address_set.clear();
  EXPECT_EQ(routes(PlanRoutes(o, 7)),
            (std::vector<std::string>{"0.0.0.0/0", "192.0.2.128/25 throw", "::/0"}));
}

// The NAT turns client to target into peer to listener, with a port that stands for the flow. An
// ordinary TCP listener can then accept the connection, and Lookup on the accepted source address
// recovers both original ends.
TEST(TunNat, RewritesAFlowToTheListenerAndTheRepliesBack) {
  const auto client = AP("198.18.0.1:40000"), target = AP("93.184.216.34:443");
  const auto listen = AP("198.18.0.1:7000");
  const auto peer = Ip("198.18.0.2");
  TcpNat nat(listen, peer);
  auto now = TcpNat::Clock::now();
  lib::netstack::TcpHeader syn{client.Port(), target.Port(), 1, 0, lib::netstack::kTcpSyn, 65535, {}};
  auto pkt = lib::netstack::BuildTcp(client.Addr(), target.Addr(), syn, {});
  // Rewrite changes the packet in place. A SYN may open a new flow, which is why the table starts
  // filling here.
  ASSERT_TRUE(nat.Rewrite(pkt, now));
  auto p = lib::netstack::Parse(pkt);  // checksums checked
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->dst, listen.Addr());
  EXPECT_EQ(p->tcp->dst_port, listen.Port());
  EXPECT_EQ(p->src, peer);
  const common::AddrPort nat_src(peer, p->tcp->src_port);
  auto flow = nat.Lookup(nat_src);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->client, client);
  EXPECT_EQ(flow->target, target);

  // The listener's answer goes back as the target's.
  lib::netstack::TcpHeader synack{
      listen.Port(), nat_src.Port(), 9, 2, lib::netstack::kTcpSyn | lib::netstack::kTcpAck, 65535, {}};
  const std::string body = "payload";
  auto reply = lib::netstack::BuildTcp(listen.Addr(), peer, synack,
                                       {reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  // The reply runs the other way: its destination port selects the flow, the source becomes the
  // target and the destination becomes the client. The client therefore sees an answer from the
  // address it dialled.
  ASSERT_TRUE(nat.Rewrite(reply, now));
  auto r = lib::netstack::Parse(reply);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(common::AddrPort(r->src, r->tcp->src_port), target);
  EXPECT_EQ(common::AddrPort(r->dst, r->tcp->dst_port), client);

  // The same flow keeps its port; a non-SYN of an unknown flow opens nothing.
  auto again = lib::netstack::BuildTcp(client.Addr(), target.Addr(), syn, {});
  // A retransmitted SYN must map to the same port, or the listener would take it for a second
  // connection.
  ASSERT_TRUE(nat.Rewrite(again, now));
  EXPECT_EQ(lib::netstack::Parse(again)->tcp->src_port, nat_src.Port());
  lib::netstack::TcpHeader stray{client.Port(), 444, 1, 1, lib::netstack::kTcpAck, 65535, {}};
  // Port 444 belongs to no known flow and the packet is a bare ACK, so it is refused and the table
  // still holds one entry.
  auto lost = lib::netstack::BuildTcp(client.Addr(), target.Addr(), stray, {});
  EXPECT_FALSE(nat.Rewrite(lost, now));
  EXPECT_EQ(nat.Size(), 1u);

  // A finished flow goes after its grace time, when the table is swept.
  nat.Done(nat_src, now);
  // Done only marks the flow as finished, so closing segments that are still under way can be
  // translated.
  EXPECT_TRUE(nat.Lookup(nat_src));
}

class TunFinder : public ::testing::Test {
 protected:
  // The fake lister is set for the whole process and would otherwise carry over into later tests.
  void TearDown() override { component::iface::SetListerForTest(nullptr); }
  static void Interfaces(std::vector<std::pair<std::string, std::string>> list) {
    // The list is captured by value because the lister is called after this function has returned.
    component::iface::SetListerForTest([list] {
      std::vector<component::iface::RawInterface> out;
      int index = 1;
      for (const auto& [name, prefix] : list) {
        component::iface::RawInterface i;
        i.index = index++;
        i.name = name;
        i.flags = component::iface::FlagUp;
        auto p = common::Prefix::Parse(prefix);
        std::string mask(p->Addr().Is4() ? 4 : 16, '\0');
        // Sets the leading bits of the mask one by one, highest bit of each byte first: for /30,
        // three bytes become 0xff and the last 0xfc.
        for (int b = 0; b < p->Bits(); ++b) mask[b / 8] = static_cast<char>(mask[b / 8] | (0x80 >> (b % 8)));
        i.addrs.push_back({std::string(p->Addr().Bytes()), mask, ""});
        out.push_back(i);
      }
      return common::Result<std::vector<component::iface::RawInterface>>(out);
    });
  }
};

TEST_F(TunFinder, NamesTheRealInterfaceAndNeverTheTun) {
  Interfaces({{"eth0", "192.168.1.2/24"}, {"skelvarin", "198.18.0.1/30"}});
  testkit::LogCapture logs;
  cDialerInterfaceFinder f("skelvarin", nullptr);
  EXPECT_EQ(f.FindInterfaceName(Ip("192.168.1.77")), "eth0");
  // Mapped to the TUN, with no default interface known: every candidate fails.
  EXPECT_EQ(f.FindInterfaceName(Ip("198.18.0.3")), "<invalid>");
  // The first two counts are lower bounds because several candidates may be tried; the final
  // give-up message must appear exactly once.
  EXPECT_GE(logs.Count("get same name with tun"), 1);
  EXPECT_GE(logs.Count("get empty name."), 2);
  EXPECT_EQ(logs.Count("failed, return '<invalid>' to avoid lookback"), 1);
}

TEST_F(TunFinder, ByNameRebuildsTheTableForALateInterface) {
  Interfaces({{"lo", "127.0.0.1/8"}});
  defaultInterfaceFinder f;
  ASSERT_TRUE(f.ByName("lo"));
  EXPECT_FALSE(f.ByIndex(424242));
  EXPECT_FALSE(f.ByAddr(Ip("203.0.113.9")));
}

}  // namespace
}  // namespace listener::tun

namespace listener::tun {
namespace {

std::shared_ptr<inbound::Tun> ParseTun(const std::string& doc) {
  auto v = common::structure::ParseYaml(doc);
  EXPECT_TRUE(v);
  auto l = inbound::ParseListener(*v);
  EXPECT_TRUE(l) << (l ? "" : l.error().Text());
  // Null stands for a refused document or a listener of another type.
  return l ? std::dynamic_pointer_cast<inbound::Tun>(*l) : nullptr;
}

TEST(TunInbound, NamedEntryBecomesTheSettingsRecord) {
  auto plain = ParseTun("{name: t, type: tun}");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Settings().Enable);
  // A missing `dns-hijack` key gets this default, whereas an explicit empty list, tested below,
  // stays empty and so turns the default off.
  EXPECT_EQ(plain->Settings().DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_EQ(plain->Settings().Stack, constant::TUNStack::UserSpace);
  EXPECT_EQ(plain->Address(), "");  // nothing runs yet
  EXPECT_TRUE(plain->Close());

  auto full = ParseTun(
      "{name: t, type: tun, dns-hijack: [], stack: Mixed, mtu: 1400, auto-redirect: true, "
      "inet4-address: [10.0.0.1/30], include-uid-range: ['1000:2000'], exclude-dst-port: [53], "
      "udp-timeout: 60}");
  ASSERT_TRUE(full);
  const auto& s = full->Settings();
  EXPECT_TRUE(s.DNSHijack.empty());
  EXPECT_EQ(s.Stack, constant::TUNStack::Mixed);
  EXPECT_EQ(s.MTU, 1400u);
  EXPECT_TRUE(s.AutoRedirect);  // accepted; the listener switches it off
  EXPECT_EQ(s.Inet4Address, std::vector{P("10.0.0.1/30")});
  EXPECT_EQ(s.IncludeUIDRange, std::vector<std::string>{"1000:2000"});
  EXPECT_EQ(s.ExcludeDstPort, std::vector<uint16_t>{53});
  EXPECT_EQ(s.UDPTimeout, 60);

  auto other_mtu = ParseTun(
      "{name: t, type: tun, dns-hijack: [], stack: Mixed, mtu: 1500, auto-redirect: true, "
      "inet4-address: [10.0.0.1/30], include-uid-range: ['1000:2000'], exclude-dst-port: [53], "
      "udp-timeout: 60}");
  ASSERT_TRUE(other_mtu);
  // Only the MTU differs, 1400 against 1500, and that must be enough for inequality. The check
  // after it parses the same settings a second time, which shows that values are compared and not
  // object identity.
  EXPECT_FALSE(full->Config()->Equal(*other_mtu->Config()));
  EXPECT_TRUE(full->Config()->Equal(*ParseTun("{name: t, type: tun, dns-hijack: [], stack: Mixed, mtu: 1400, "
                                              "auto-redirect: true, inet4-address: [10.0.0.1/30], "
                                              "include-uid-range: ['1000:2000'], exclude-dst-port: [53], "
                                              "udp-timeout: 60}")
                                         ->Config()));
}

}  // namespace
}  // namespace listener::tun

namespace listener::tun {
namespace {

// A DNS service that holds every query until released, then answers with an empty reply.
class HeldService final : public component::resolver::Service {
 public:
  common::net::Task<common::Result<lib::dns::Msg>> ServeMsg(common::Context, lib::dns::Msg m) override {
    ++calls;
    auto ex = co_await boost::asio::this_coro::executor;
    // The hour is just longer than any test run; cancelling the timer is what ends the wait.
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, std::chrono::hours(1));
    // Both this list and the waiting coroutine own the timer, so Release can clear the list while
    // waits are still finishing.
    timers.push_back(timer);
    boost::system::error_code ec;
    // Cancellation arrives as an error code here. Without the redirection it would be thrown and
    // no reply would be sent.
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    lib::dns::Msg reply;
    reply.SetReply(m);
    co_return reply;
  }
  void Release() {
    // Cancelling only queues the wake-ups: the replies appear once the event loop runs again.
    for (auto& t : timers) t->cancel();
    timers.clear();
  }
  int calls = 0;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> timers;
};

// Counts the answers written back to the client.
class CountingWriter final : public common::net::PacketConn {
 public:
  // The counter lives in the test, not in the writer, so writers made separately by the factory
  // add up to one total.
  explicit CountingWriter(int* n) : n_(n) {}
  common::net::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t>) override {
    co_return common::Fail(common::errors::ErrClosed);
  }
  common::net::Task<common::Result<size_t>> WriteTo(std::span<const uint8_t> b,
                                                    const common::net::Socksaddr&) override {
    ++*n_;
    co_return b.size();
  }
  common::Result<void> Close() override { return {}; }
  common::net::Addr LocalAddr() const override { return {}; }
  common::Result<void> SetDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetReadDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }

 private:
  int* n_;
};

TEST(TunHijack, PendingAnswersPerFlowAreCappedAndUndecodableQueriesGetNone) {
  auto service = std::make_shared<HeldService>();
  // The default resolver service is global. The earlier one is kept and put back at the end so
  // that other tests do not meet the held one.
  auto before = component::resolver::DefaultService.exchange(service);
  boost::asio::io_context io;
  auto handler =
      std::make_shared<Handler>(io.get_executor(), nullptr, std::vector{AP("0.0.0.0:53")},
                                std::vector<common::Prefix>{}, std::vector<common::Prefix>{}, false);
  int written = 0;
  inbound_handler::WriterFactory writer = [&written]() -> common::net::PacketConnPtr {
    return std::make_shared<CountingWriter>(&written);
  };
  lib::dns::Msg q;
  q.SetQuestion("held.test.", 1);
  auto query = *q.Pack();
  auto send = [&](const char* from, std::vector<uint8_t> bytes) {
    inbound_handler::ConnMetadata m{"tun", common::net::Socksaddr::From(AP(from)),
                                    common::net::Socksaddr::From(AP("9.9.9.9:53"))};
    // The query is handled after `send` returns, so its bytes live on the heap until the handler
    // calls the release callback.
    auto* owned = new std::vector<uint8_t>(std::move(bytes));
    handler->NewPacket(
        common::Context::Background(), *owned, [owned] { delete owned; }, m, writer);
  };
  // Everything here is ready at once: run the loop until nothing is left to run.
  auto drain = [&io] {
    // An io_context that has run out of work is stopped, and `poll` would then return at once
    // without running what was posted since.
    io.restart();
    // `poll` runs only what is ready. `run` would block on the held timers for an hour.
    while (io.poll() > 0) {
    }
  };
  for (int i = 0; i < kMaxPendingDnsPerFlow + 10; ++i) send("198.18.0.1:40000", query);
  send("198.18.0.1:40001", query);  // another flow has a cap of its own
  send("198.18.0.1:40002", {1, 2, 3});
  drain();
  // Ten of the first flow's queries exceed the cap and are dropped, not queued. The extra one
  // belongs to port 40001, and the three bytes from port 40002 are shorter than a DNS header, so
  // they never reach the service.
  EXPECT_EQ(service->calls, kMaxPendingDnsPerFlow + 1);
  service->Release();
  drain();
  EXPECT_EQ(written, kMaxPendingDnsPerFlow + 1);
  // Answered queries no longer count against the flow.
  send("198.18.0.1:40000", query);
  drain();
  // One call more than before shows that the finished answers gave their places back; a count that
  // never fell would refuse this query.
  EXPECT_EQ(service->calls, kMaxPendingDnsPerFlow + 2);
  service->Release();
  drain();
  EXPECT_EQ(written, kMaxPendingDnsPerFlow + 2);
  component::resolver::DefaultService.store(before);
}

}  // namespace
}  // namespace listener::tun
