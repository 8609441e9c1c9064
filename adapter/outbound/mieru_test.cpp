// The mieru outbound's entry checks, in order and with their nested texts, and the client profile
// and destination it builds.
#include "adapter/outbound/mieru.h"

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "component/resolver/resolver.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"

namespace adapter::outbound {
namespace {

namespace mieru = transport::mieru;

// A baseline entry that passes validation, so a case that spoils part of it fails for that reason
// alone. PortRange, Multiplexing, HandshakeMode and TrafficPattern stay empty, which is accepted.
MieruOption Valid() {
  MieruOption o;
  o.Name = "m";
  o.Server = "203.0.113.7";
  o.Port = 443;
  o.Transport = "TCP";
  o.UserName = "alice";
  o.Password = "secret";
  return o;
}

// The checks stop at the first failure, so an entry with two faults shows which check runs first.
// A case that needs a port range must also zero Port, because the baseline's 443 together with a
// range is refused before the range is parsed.
TEST(MieruOutbound, ValidationInOrderWithNestedTexts) {
  struct Case {
    const char* name;
    void (*edit)(MieruOption&);
    std::string error;  // the innermost text
  } cases[] = {
      {"no name",
       [](MieruOption& o) {
         // Name and Server are both missing here, and the expected text names only the name: that
         // check must stay ahead of the server check.
         o.Name.clear();
         o.Server.clear();
       },
       "name is empty"},
      {"no server", [](MieruOption& o) { o.Server.clear(); }, "server is empty"},
      {"no port", [](MieruOption& o) { o.Port = 0; }, "either port or port-range must be set"},
      {"both", [](MieruOption& o) { o.PortRange = "2000-2010"; },
       "port and port-range cannot be set at the same time"},
      {"port high", [](MieruOption& o) { o.Port = 65536; }, "port must be between 1 and 65535"},
      {"port negative", [](MieruOption& o) { o.Port = -1; }, "port must be between 1 and 65535"},
      {"range alone",
       [](MieruOption& o) {
         // A single number has no dash to split on, so it is refused even though "2000-2000" is a
         // valid way to write one port.
         o.Port = 0;
         o.PortRange = "2000";
       },
       "invalid port-range format"},
      {"range words",
       [](MieruOption& o) {
         // The dash is present but the parts are not numbers; this gives the same format text as a
         // missing dash.
         o.Port = 0;
         o.PortRange = "a-b";
       },
       "invalid port-range format"},
      {"range reversed",
       [](MieruOption& o) {
         // Both ends lie within 1 to 65535, so only the ordering check can refuse this range.
         o.Port = 0;
         o.PortRange = "2010-2000";
       },
       "begin port must be less than or equal to end port"},
      {"range begin 0",
       [](MieruOption& o) {
         // 0 is below 10, so the ordering check has nothing to object to and the lower bound on
         // the first port is what fails.
         o.Port = 0;
         o.PortRange = "0-10";
       },
       "begin port must be between 1 and 65535"},
      {"range end high",
       [](MieruOption& o) {
         // The first port, 10, is in bounds and the order is right, which leaves 70000 above 65535
         // as the sole fault.
         o.Port = 0;
         o.PortRange = "10-70000";
       },
       "end port must be between 1 and 65535"},
      {"lower-case transport", [](MieruOption& o) { o.Transport = "tcp"; }, "transport must be TCP or UDP"},
      {"no user",
       [](MieruOption& o) {
         // Clearing both credentials fixes the order of their checks: the user name is reported
         // first.
         o.UserName.clear();
         o.Password.clear();
       },
       "username is empty"},
      {"no password", [](MieruOption& o) { o.Password.clear(); }, "password is empty"},
      {"level", [](MieruOption& o) { o.Multiplexing = "MULTIPLEXING_MAX"; },
       "invalid multiplexing level: MULTIPLEXING_MAX"},
      {"mode", [](MieruOption& o) { o.HandshakeMode = "HANDSHAKE_FAST"; },
       "invalid handshake mode: HANDSHAKE_FAST"},
      {"pattern text", [](MieruOption& o) { o.TrafficPattern = "CA E"; },
       "failed to decode traffic pattern \"CA E\": illegal base64 data at input byte 2"},
      {"pattern settings", [](MieruOption& o) { o.TrafficPattern = "CAE="; },
       "invalid traffic pattern \"CAE=\": mieru: traffic pattern settings are not supported"},
  };
  // In the pattern text case the reported offset counts from zero: in "CA E", C is byte 0, A is
  // byte 1 and the space is byte 2.
  for (const auto& c : cases) {
    // A fresh entry per case keeps one edit from leaking into the next.
    MieruOption o = Valid();
    c.edit(o);
    auto m = NewMieru(o);
    ASSERT_FALSE(m) << c.name;
    // The whole text is compared, so the two outer prefixes, from building the config and from
    // validating the option, are fixed along with the inner message.
    EXPECT_EQ(m.error().Text(),
              "failed to build mieru client config: failed to validate mieru option: " + c.error)
        << c.name;
  }
  // Trailing text after the second number is not read; a one-port range is valid.
  for (const char* range : {"2000-2010xyz", "2000-2000"}) {
    MieruOption o = Valid();
    o.Port = 0;
    o.PortRange = range;
    EXPECT_TRUE(NewMieru(o)) << range;
  }
  // Transport selects how the client reaches its server and is separate from the UDP flag, which
  // is still false in this entry.
  MieruOption udp = Valid();
  udp.Transport = "UDP";
  auto built = NewMieru(udp);
  ASSERT_TRUE(built) << built.error().Text();
}

// The first half goes through the parser to check the entry's keys and what the outbound reports;
// the second builds from the struct to look inside the stored profile.
TEST(MieruOutbound, ProfileAndBase) {
  auto yaml = common::structure::ParseYaml(
      "{name: m, type: mieru, server: mieru.test, port-range: 2000-2010, transport: TCP, udp: true, "
      "username: alice, password: secret, multiplexing: MULTIPLEXING_HIGH, handshake-mode: "
      "HANDSHAKE_NO_WAIT, "
      "tfo: true}");
  auto proxy = ParseProxy(*yaml);
  ASSERT_TRUE(proxy) << proxy.error().Text();
  // With a range in place of a port, the reported address takes the first port: 2000 from
  // 2000-2010.
  EXPECT_EQ((*proxy)->Addr(), "mieru.test:2000");
  EXPECT_TRUE((*proxy)->SupportUDP());
  EXPECT_TRUE((*proxy)->SupportUOT());
  // The entry asks for tfo: true, yet the outbound reports it as off.
  EXPECT_FALSE((*proxy)->ProxyInfo().TFO);

  MieruOption o = Valid();
  // An address literal must land in ip_address without brackets and leave domain_name empty.
  // Brackets appear only in Addr, where they separate the address from the port.
  o.Server = "2001:db8::1";
  o.Multiplexing = "MULTIPLEXING_OFF";
  auto m = NewMieru(o);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Addr(), "[2001:db8::1]:443");
  // The configuration can be loaded before the client has started, which is what lets the profile
  // be inspected without a dial.
  auto cfg = (*m)->Client().Load();
  ASSERT_TRUE(cfg);
  const auto& p = cfg->profile;
  EXPECT_EQ(p.profile_name, "m");
  EXPECT_EQ(p.user_name, "alice");
  ASSERT_EQ(p.servers.size(), 1u);
  EXPECT_EQ(p.servers[0].ip_address, "2001:db8::1");
  EXPECT_EQ(p.servers[0].domain_name, "");
  ASSERT_EQ(p.servers[0].bindings.size(), 1u);
  EXPECT_EQ(p.servers[0].bindings[0].port, 443);
  EXPECT_EQ(p.multiplexing, mieru::MultiplexingLevel::Off);
  EXPECT_FALSE(p.handshake);
  EXPECT_TRUE(p.bypass_dialer_dns);
  // Constructing the outbound and reading its configuration must not start the client; that waits
  // for first use.
  EXPECT_FALSE((*m)->Client().IsRunning());

  o.Server = "mieru.test";
  o.Port = 0;
  o.PortRange = "2000-2010";
  // Calling the builder directly checks the profile without creating an outbound.
  auto ranged = buildMieruClientConfig(o);
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->servers[0].domain_name, "mieru.test");
  EXPECT_EQ(ranged->servers[0].bindings[0].port_range, "2000-2010");
  // A binding carries either a range or a port, so the port stays 0 when the range is given.
  EXPECT_EQ(ranged->servers[0].bindings[0].port, 0);
}

// The host wins when both host and address are set, leaving the IP bytes empty. Otherwise the
// length tells the family: 4 bytes for IPv4, 16 for IPv6, 0 when neither is set. The value 9
// matches no named network and must give "invalid".
TEST(MieruOutbound, Destinations) {
  struct Case {
    std::string host, ip;
    constant::NetWork network;
    std::string fqdn;
    size_t ip_len;
    std::string net;
  } cases[] = {
      {"example.test", "10.0.0.1", constant::NetWork::TCP, "example.test", 0, "tcp"},
      {"", "10.0.0.1", constant::NetWork::UDP, "", 4, "udp"},
      {"", "2001:db8::1", constant::NetWork::ALLNet, "", 16, "all"},
      {"", "", constant::NetWork::TCP, "", 0, "tcp"},
      {"", "", static_cast<constant::NetWork>(9), "", 0, "invalid"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    // An empty text leaves DstIP at its default, which must convert to zero address bytes.
    if (!c.ip.empty()) m.DstIP = *common::IP::Parse(c.ip);
    m.DstPort = 53;
    m.NetWork = c.network;
    const auto spec = metadataToMieruNetAddrSpec(m);
    EXPECT_EQ(spec.fqdn, c.fqdn);
    EXPECT_EQ(spec.ip.size(), c.ip_len);
    EXPECT_EQ(spec.port, 53);
    EXPECT_EQ(spec.net, c.net);
  }
}

TEST(MieruOutbound, ClientStartsOnFirstDialAndStopsAtClose) {
  MieruOption o = Valid();
  o.Server = "127.0.0.1";
  o.Port = testkit::FreeLoopbackPort();  // nothing listens there
  auto m = NewMieru(o);
  ASSERT_TRUE(m);
  EXPECT_FALSE((*m)->Client().IsRunning());
  auto md = std::make_shared<Metadata>();
  md->Host = "example.test";
  md->DstPort = 80;
  // The second round dials the same outbound after Close, which shows that closing is not final:
  // the next dial starts the client again.
  for (int round = 0; round < 2; ++round) {
    auto c = testkit::RunCo([&]() -> Task<Result<ConnPtr>> {
      auto bg = Context::Background();
      co_return co_await (*m)->DialContext(bg, md);
    });
    ASSERT_FALSE(c);
    // Only the start of the text is compared, since the rest comes from the failed connection and
    // can vary.
    EXPECT_EQ(c.error().Text().rfind("dial to example.test:80 failed: ", 0), 0u) << c.error().Text();
    // The dialers and resolver went into the stored configuration when the client started.
    EXPECT_TRUE((*m)->Client().IsRunning());
    auto cfg = (*m)->Client().Load();
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(cfg->dialer && cfg->packet_dialer && cfg->resolver);
    EXPECT_TRUE((*m)->Close());
    EXPECT_FALSE((*m)->Client().IsRunning());
  }
}

TEST(MieruOutbound, ServerNamesResolveByIpVersion) {
  // This switch is process-wide and could upset the IPv6 cases, so it is turned off here; exchange
  // hands back the earlier value to put back at the end.
  const bool saved = component::resolver::DisableIPv6.exchange(false);
  struct Case {
    DNSPrefer prefer;
    std::string host;
    std::string want;  // the address, or the error's start
  } cases[] = {
      {DNSPrefer::IPv4Prefer, "::1", "::1"},  // either family
      {DNSPrefer::DualStack, "::1", "::1"},
      {DNSPrefer::IPv6Prefer, "127.0.0.1", "127.0.0.1"},
      {DNSPrefer::IPv4Only, "::1", "can't resolve ip: "},
      {DNSPrefer::IPv6Only, "127.0.0.1", "can't resolve ip: "},
      {DNSPrefer::IPv6Only, "::1", "::1"},
  };
  for (const auto& c : cases) {
    MieruOption o = Valid();
    o.Server = "127.0.0.1";
    o.Port = testkit::FreeLoopbackPort();
    o.IPVersion = c.prefer;
    auto m = NewMieru(o);
    ASSERT_TRUE(m);
    auto md = std::make_shared<Metadata>();
    md->Host = "example.test";
    md->DstPort = 80;
    // The dial's own outcome is ignored. It is made because the resolver enters the configuration
    // only when the client starts.
    auto cfg = testkit::RunCo([&]() -> Task<Result<mieru::ClientConfig>> {
      auto bg = Context::Background();
      (void)co_await (*m)->DialContext(bg, md);  // starts the client
      co_return (*m)->Client().Load();
    });
    ASSERT_TRUE(cfg && cfg->resolver);
    // The resolver is called directly with an address literal, so the outcome turns on the IP
    // version setting and not on a name lookup. For example, "::1" passes under IPv4Prefer but
    // fails under IPv4Only.
    auto ips = testkit::RunCo([&]() -> Task<Result<std::vector<common::IP>>> {
      auto bg = Context::Background();
      co_return co_await cfg->resolver(bg, c.host);
    });
    // The expected text doubles as the selector: one starting with "can't" means an error, any
    // other is the address itself.
    if (c.want.rfind("can't", 0) == 0) {
      ASSERT_FALSE(ips) << c.host;
      EXPECT_EQ(ips.error().Text().rfind(c.want, 0), 0u) << c.host << ": " << ips.error().Text();
    } else {
      ASSERT_TRUE(ips) << c.host << ": " << ips.error().Text();
      ASSERT_EQ(ips->size(), 1u);
      EXPECT_EQ(ips->front().String(), c.want) << c.host;
      // IPv4 results must be in the 4-byte form, not the 16-byte mapped form.
      EXPECT_EQ(ips->front().Bytes().size(), ips->front().Is4() ? 4u : 16u);
    }
    (void)(*m)->Close();
  }
  component::resolver::DisableIPv6.store(saved);
}

}  // namespace
}  // namespace adapter::outbound
