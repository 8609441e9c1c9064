/*
 * Checks the parsers, builders and additions on literal addresses, without opening a socket. Two
 * tables drive ParseSocksAddr and ParseHTTPAddr, including malformed input, where the expected
 * record is empty or has port 0. The builder tests use fake connections and two small packet
 * classes with fixed endpoints, and compare both the derived fields and the returned handle.
 */
#include "listener/metadata/builders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component/http/message.h"
#include "test/kit/fake_conn.h"

namespace listener::metadata {
namespace {

using common::net::Addr;

// These three helpers dereference the parse result unchecked, so they must be given valid
// literals, with an IPv6 address in brackets when a port follows.
common::IP IPOf(std::string_view s) { return *common::IP::Parse(s); }
Addr Tcp(std::string_view s) { return Addr::Tcp(*common::AddrPort::Parse(s)); }
Addr Udp(std::string_view s) { return Addr::Udp(*common::AddrPort::Parse(s)); }

// Encodes a SOCKS5 domain address: type 3, one length byte, the name, then the port with its high
// byte first, so 443 ends in 0x01 0xbb. The name must not exceed 255 bytes, or the length byte
// would wrap.
std::vector<uint8_t> Domain(std::string_view name, uint16_t port) {
  std::vector<uint8_t> b(2 + name.size() + 2);
  b[0] = 3;
  b[1] = static_cast<uint8_t>(name.size());
  std::copy(name.begin(), name.end(), b.begin() + 2);
  b[2 + name.size()] = static_cast<uint8_t>(port >> 8);
  b[3 + name.size()] = static_cast<uint8_t>(port & 0xff);
  return b;
}

TEST(ParseSocksAddr, Table) {
  std::vector<uint8_t> mapped{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0x01, 0xbb};
  std::vector<uint8_t> v6{4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53};
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string host;
    std::string ip;  // empty: no DstIP
    uint16_t port;
  } cases[] = {
      {"ipv4", {1, 192, 168, 1, 2, 0x1f, 0x90}, "", "192.168.1.2", 8080},
      {"domain with two trailing dots", Domain("example.co..", 443), "example.co", "", 443},
      {"domain of only dots", Domain("..", 80), "", "", 80},
      {"ipv4-mapped ipv6", mapped, "", "10.0.0.1", 443},
      {"ipv6", v6, "", "2001:db8::1", 53},
      {"unknown type", {9, 1, 2, 3, 4, 0, 80}, "", "", 0},
      {"empty", {}, "", "", 0},
      {"truncated ipv4", {1, 1, 2, 3, 4, 0}, "", "", 0},
      {"truncated ipv6", {4, 0x20, 0x01}, "", "", 0},
      {"domain length past the end", {3, 200, 'a', 'b', 0, 80}, "", "", 0},
      {"domain without length", {3}, "", "", 0},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto m = ParseSocksAddr(c.bytes);
    EXPECT_EQ(m.Host, c.host);
    if (c.ip.empty()) {
      EXPECT_FALSE(m.DstIP.IsValid());
    } else {
      EXPECT_EQ(m.DstIP, IPOf(c.ip));
      // An expected address without a colon must come out as real IPv4, so a mapped address left
      // in IPv6 form fails here.
      EXPECT_TRUE(m.DstIP.Is4() || c.ip.find(':') != std::string::npos);
    }
    // Undecodable rows expect port 0, while the name of only dots keeps its port 80 although its
    // host is empty.
    EXPECT_EQ(m.DstPort, c.port);
  }
}

TEST(ParseHTTPAddr, Table) {
  // An empty host or ip means that the field must stay unset. request_host matters only for the
  // "/path" row, where the URL has no authority of its own.
  struct Case {
    std::string url;
    std::string request_host;
    std::string host;
    std::string ip;
    uint16_t port;
  } cases[] = {
      {"example.com:443", "", "example.com", "", 443},
      {"example.com", "", "example.com", "", 80},
      {"example.com:", "", "example.com", "", 80},
      {"example.com.:8080", "", "example.com", "", 8080},
      {"[2001:db8::1]:8443", "", "", "2001:db8::1", 8443},
      {"[2001:db8::1]", "", "", "2001:db8::1", 80},
      {"1.2.3.4:22", "", "", "1.2.3.4", 22},
      {"[::ffff:1.2.3.4]:22", "", "", "1.2.3.4", 22},
      {"http://user:pw@example.org:81/path?q", "", "example.org", "", 81},
      {"http://example.org/x", "", "example.org", "", 80},
      {"/path", "origin.example:8000", "origin.example", "", 8000},
      {"example.com:99999", "", "example.com", "", 0},
      // Not digits after the colon: the whole text is the host.
      {"example.com:https", "", "example.com:https", "", 80},
      // A bracket left inside the host: no destination at all.
      {"[a[b]:8080", "", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    component::http::Request r;
    // The parser reads only url and host, so the method has no effect on the rows, even those with
    // a path.
    r.method = "CONNECT";
    r.url = c.url;
    r.host = c.request_host;
    auto m = ParseHTTPAddr(r);
    EXPECT_EQ(m.Host, c.host);
    if (c.ip.empty()) {
      EXPECT_FALSE(m.DstIP.IsValid());
    } else {
      EXPECT_EQ(m.DstIP, IPOf(c.ip));
    }
    EXPECT_EQ(m.DstPort, c.port);
  }
}

TEST(NewSocket, DerivesAddressesThenAppliesAdditionsInOrder) {
  // The fake connection takes its local address first and its remote address second, so 7890 is
  // the inbound port and 51000 the source port.
  auto conn = std::make_shared<testkit::FakeConn>(Tcp("[::ffff:127.0.0.1]:7890"), Tcp("10.0.0.2:51000"));
  auto target = Domain("example.com..", 443);
  // Both additions write InName; "second" can win only if they run in the order given.
  auto [c, m] = NewSocket(target, conn, constant::Type::Socks5, {WithInName("first"), WithInName("second")});
  EXPECT_EQ(c, conn);
  EXPECT_EQ(m->Host, "example.com");
  EXPECT_FALSE(m->DstIP.IsValid());
  EXPECT_EQ(m->DstPort, 443);
  EXPECT_EQ(m->NetWork, constant::NetWork::TCP);
  EXPECT_EQ(m->Type, constant::Type::Socks5);
  EXPECT_EQ(m->SrcIP, IPOf("10.0.0.2"));
  EXPECT_EQ(m->SrcPort, 51000);
  EXPECT_EQ(m->InIP, IPOf("127.0.0.1"));
  // The local address was given in mapped form and must be stored as plain IPv4.
  EXPECT_TRUE(m->InIP.Is4());
  EXPECT_EQ(m->InPort, 7890);
  EXPECT_EQ(m->InName, "second");
  // NewSocket parses the connection's endpoints but leaves the raw fields empty, unlike NewHTTP
  // and NewHTTPS.
  EXPECT_TRUE(m->RawSrcAddr.IsEmpty());
  EXPECT_TRUE(m->RawDstAddr.IsEmpty());

  // A listener's source address replaces the carrying connection's.
  auto [c2, m2] = NewSocket(target, conn, constant::Type::Vless, {WithSrcAddr(Tcp("[2001:db8::9]:1234"))});
  EXPECT_EQ(m2->SrcIP, IPOf("2001:db8::9"));
  EXPECT_EQ(m2->SrcPort, 1234);
}

TEST(NewHTTP, AddressesFromTheSourceConnection) {
  testkit::FakeConn source(Tcp("127.0.0.1:7890"), Tcp("192.168.1.5:4000"));
  // Its endpoints differ from those of source, so reading addresses from the wrong connection
  // would show up as port 2 or 1 instead of 4000 or 7890.
  auto other = std::make_shared<testkit::FakeConn>(Tcp("127.0.0.1:1"), Tcp("127.0.0.1:2"));
  std::vector<uint8_t> target{1, 93, 184, 216, 34, 0, 80};
  auto [c, m] = NewHTTP(target, source, other, {WithInUser("alice")});
  EXPECT_EQ(c, other);
  EXPECT_EQ(m->Type, constant::Type::HTTP);
  EXPECT_EQ(m->DstIP, IPOf("93.184.216.34"));
  EXPECT_EQ(m->SrcIP, IPOf("192.168.1.5"));
  EXPECT_EQ(m->SrcPort, 4000);
  EXPECT_EQ(m->InPort, 7890);
  EXPECT_EQ(m->RawSrcAddr, source.RemoteAddr());
  EXPECT_EQ(m->RawDstAddr, source.LocalAddr());
  EXPECT_EQ(m->InUser, "alice");
}

TEST(NewHTTPS, ConnectRequest) {
  auto conn = std::make_shared<testkit::FakeConn>(Tcp("127.0.0.1:7890"), Tcp("127.0.0.1:5555"));
  component::http::Request r;
  r.method = "CONNECT";
  // A CONNECT target has no scheme or path. The brackets are stripped and the rest parses as an
  // IP, so DstIP is set and Host stays empty.
  r.url = "[2001:db8::1]:8443";
  auto [c, m] = NewHTTPS(r, conn, {WithSpecialProxy("DIRECT"), WithSpecialRules("sub")});
  EXPECT_EQ(m->Type, constant::Type::HTTPS);
  EXPECT_EQ(m->NetWork, constant::NetWork::TCP);
  EXPECT_EQ(m->DstIP, IPOf("2001:db8::1"));
  EXPECT_EQ(m->Host, "");
  EXPECT_EQ(m->DstPort, 8443);
  EXPECT_EQ(m->SrcPort, 5555);
  EXPECT_EQ(m->RawSrcAddr, conn->RemoteAddr());
  EXPECT_EQ(m->SpecialProxy, "DIRECT");
  EXPECT_EQ(m->SpecialRules, "sub");
}

// A packet with no payload whose LocalAddr is the sender's address, the one NewPacket takes as the
// source. WriteBack sends nothing and reports the full length as written.
class Packet : public constant::UDPPacket {
 public:
  explicit Packet(Addr from) : from_(std::move(from)) {}
  std::span<uint8_t> Data() override { return {}; }
  void Drop() override {}
  Addr LocalAddr() const override { return from_; }
  common::net::Task<common::Result<size_t>> WriteBack(std::span<const uint8_t> d, const Addr&) override {
    co_return d.size();
  }

 private:
  Addr from_;
};

// Adds the second interface that NewPacket looks for with its dynamic_cast; a plain Packet makes
// that cast fail.
class PacketWithInAddr : public Packet, public constant::UDPPacketInAddr {
 public:
  PacketWithInAddr(Addr from, Addr in) : Packet(std::move(from)), in_(std::move(in)) {}
  Addr InAddr() const override { return in_; }

 private:
  Addr in_;
};

TEST(NewPacket, InAddrOnlyWhenOffered) {
  std::vector<uint8_t> target{1, 8, 8, 8, 8, 0, 53};
  auto plain = std::make_shared<Packet>(Udp("10.0.0.2:5000"));
  auto [p, m] = NewPacket(target, plain, constant::Type::Socks5);
  EXPECT_EQ(p, plain);
  EXPECT_EQ(m->NetWork, constant::NetWork::UDP);
  EXPECT_EQ(m->SrcIP, IPOf("10.0.0.2"));
  EXPECT_EQ(m->SrcPort, 5000);
  // Without an offered inbound address both fields keep their defaults; the target is not used in
  // its place.
  EXPECT_FALSE(m->InIP.IsValid());
  EXPECT_EQ(m->InPort, 0);
  EXPECT_EQ(m->RawSrcAddr, plain->LocalAddr());
  // Built from the decoded target, not from anything the packet reports.
  EXPECT_EQ(m->RawDstAddr, Udp("8.8.8.8:53"));

  auto with_in = std::make_shared<PacketWithInAddr>(Udp("10.0.0.2:5000"), Udp("[::ffff:10.0.0.1]:1080"));
  auto [p2, m2] = NewPacket(target, with_in, constant::Type::TProxy);
  EXPECT_EQ(m2->InIP, IPOf("10.0.0.1"));
  EXPECT_EQ(m2->InPort, 1080);
  EXPECT_EQ(m2->Type, constant::Type::TProxy);
}

TEST(NewPacket, DomainTargetLeavesRawDestinationEmpty) {
  auto packet = std::make_shared<Packet>(Udp("10.0.0.2:5000"));
  // A name has no IP to build a UDP address from, so the destination is found only in Host and
  // DstPort.
  auto [p, m] = NewPacket(Domain("dns.example", 53), packet, constant::Type::Socks5);
  EXPECT_EQ(m->Host, "dns.example");
  EXPECT_TRUE(m->RawDstAddr.IsEmpty());
}

TEST(Additions, AddressAdditions) {
  // A domain endpoint: no IP, its port.
  constant::Metadata m;
  WithSrcAddr(Addr("tcp", common::net::Socksaddr::FromFqdn("client.example", 4000)))(m);
  EXPECT_FALSE(m.SrcIP.IsValid());
  EXPECT_EQ(m.SrcPort, 4000);

  // An address with neither an address-port pair nor a host:port text changes nothing.
  constant::Metadata n;
  // Values set beforehand tell an untouched field from one overwritten with an empty result.
  n.SrcIP = IPOf("1.1.1.1");
  n.SrcPort = 7;
  WithSrcAddr(Addr::Custom("pipe", "not an address"))(n);
  // An empty address stops at the first check in ReadAddr, while the custom one above is refused
  // by SetRemoteAddr.
  WithSrcAddr(Addr{})(n);
  EXPECT_EQ(n.SrcIP, IPOf("1.1.1.1"));
  EXPECT_EQ(n.SrcPort, 7);

  constant::Metadata d;
  // The placeholder comes first to show that it changes nothing and does not stop the additions
  // after it.
  ApplyAdditions(d, {Placeholder(), WithDstAddr(Tcp("[::ffff:9.9.9.9]:853")), WithInUser("u")});
  EXPECT_EQ(d.DstIP, IPOf("9.9.9.9"));
  EXPECT_EQ(d.DstPort, 853);
  EXPECT_EQ(d.InUser, "u");
}

}  // namespace
}  // namespace listener::metadata
