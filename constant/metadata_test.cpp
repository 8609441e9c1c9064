/*
 * Checks the connection record from all sides: JSON against stored files, address texts, state
 * queries, the destination setters, copying, swapping and the enumeration names. Most tests walk a
 * single record through successive states, so the order of the statements matters and a later
 * check depends on what earlier lines left behind. FullRecord supplies a record with each field
 * filled, used where a test must show what an operation clears, keeps or prints.
 */
#include "constant/metadata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test/kit/testdata.h"

namespace constant {
namespace {

// Dereferences the parse result unchecked, so the literals passed in must be valid addresses.
common::IP IPOf(const char* s) { return *common::IP::Parse(s); }

using testkit::ReadTestData;

// Gives each field a value other than its default, so a field missing from a dump or lost in a
// copy shows up. Host and DstIP are both set, which lets the setter tests see whether the other
// one is cleared. A new field of Metadata should be filled here too.
Metadata FullRecord() {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = Type::ShadowSocks;
  m.SrcIP = IPOf("192.168.1.2");
  m.DstIP = IPOf("2001:db8::1");
  m.SrcGeoIP = std::vector<std::string>{"LAN"};
  m.DstGeoIP = std::vector<std::string>{"US", "CA"};
  m.SrcIPASN = "AS0 Private";
  m.DstIPASN = "AS15169 Google LLC";
  m.SrcPort = 51000;
  m.DstPort = 443;
  // An IPv4-mapped address, to pin how the JSON form writes one that has not been unmapped.
  m.InIP = IPOf("::ffff:127.0.0.1");
  m.InPort = 7890;
  m.InName = "mixed-in";
  m.InUser = "alice";
  m.Host = "example.org";
  m.DNSMode = DNSMode::FakeIP;
  m.Uid = 1000;
  m.Process = "browser";
  m.ProcessPath = "/usr/bin/browser";
  m.SpecialProxy = "DIRECT";
  // The inner quotes exercise escaping in the JSON output.
  m.SpecialRules = "sub \"rules\"";
  m.RemoteDst = "[2001:db8::1]:443";
  m.DSCP = 46;
  m.RawSrcAddr = common::net::Addr::Udp(common::AddrPort(IPOf("192.168.1.2"), 51000));
  m.RawDstAddr = common::net::Addr::Udp(common::AddrPort(IPOf("2001:db8::1"), 443));
  m.SniffHost = "sni.example.org";
  return m;
}

TEST(Metadata, JSONMatchesGoldenFiles) {
  // The comparison is on exact text, so key order, the two-space indent and the final newline all
  // count; a new or moved key means changing the stored files as well.
  EXPECT_EQ(Metadata{}.ToJSON().dump(2) + "\n", ReadTestData("metadata_empty.json"));
  EXPECT_EQ(FullRecord().ToJSON().dump(2) + "\n", ReadTestData("metadata_full.json"));
  // Converts through the free to_json function, where the lines above call ToJSON directly.
  nlohmann::ordered_json j = FullRecord();
  EXPECT_FALSE(j.contains("rawSrcAddr"));
  EXPECT_EQ(j["sourcePort"], "51000");
}

TEST(Metadata, AddressTexts) {
  Metadata m;
  m.Host = "example.org";
  m.DstPort = 443;
  EXPECT_EQ(m.RemoteAddress(), "example.org:443");
  EXPECT_EQ(m.String(), "example.org");
  // Host hides DstIP in both texts, so it has to be cleared before the address can appear.
  m.Host.clear();
  m.DstIP = IPOf("2001:db8::1");
  EXPECT_EQ(m.RemoteAddress(), "[2001:db8::1]:443");
  EXPECT_EQ(m.String(), "2001:db8::1");
  m.DstIP = {};
  EXPECT_EQ(m.RemoteAddress(), "<nil>:443");
  EXPECT_EQ(m.String(), "<nil>");
  // The source side has no "<nil>" fallback: an absent SrcIP prints the text of the invalid
  // address.
  EXPECT_EQ(m.SourceAddress(), "invalid IP:0");
  // The zone is part of the address text and stays inside the brackets.
  m.SrcIP = IPOf("fe80::1%eth0");
  m.SrcPort = 5;
  EXPECT_EQ(m.SourceAddress(), "[fe80::1%eth0]:5");
}

TEST(Metadata, SourceDetail) {
  Metadata m;
  m.SrcIP = IPOf("1.2.3.4");
  m.SrcPort = 5;
  EXPECT_EQ(m.SourceDetail(), "1.2.3.4:5");
  // Process and Uid are added and removed one at a time, so each of the four suffix forms is seen
  // once.
  m.Process = "browser.exe";
  EXPECT_EQ(m.SourceDetail(), "1.2.3.4:5(browser.exe)");
  m.Uid = 1000;
  EXPECT_EQ(m.SourceDetail(), "1.2.3.4:5(browser.exe, uid=1000)");
  m.Process.clear();
  EXPECT_EQ(m.SourceDetail(), "1.2.3.4:5(uid=1000)");
  // Inner wins although the source address and Uid are still set.
  m.Type = Type::Inner;
  EXPECT_EQ(m.SourceDetail(), "korvex");
}

TEST(Metadata, StateQueries) {
  Metadata m;
  EXPECT_FALSE(m.Valid());
  // An empty record counts as a domain name, because there is no address to report.
  EXPECT_EQ(m.AddrType(), AtypDomainName);
  // A mapped address separates the two views: AddrType looks at the stored 16-byte form, while
  // AddrPort unmaps it to 1.2.3.4.
  m.DstIP = IPOf("::ffff:1.2.3.4");
  EXPECT_TRUE(m.Valid());
  EXPECT_TRUE(m.Resolved());
  EXPECT_EQ(m.AddrType(), AtypIPv6);
  EXPECT_EQ(m.AddrPort().Addr(), IPOf("1.2.3.4"));
  m.DstIP = IPOf("1.2.3.4");
  EXPECT_EQ(m.AddrType(), AtypIPv4);
  m.Host = "example.org";
  EXPECT_EQ(m.AddrType(), AtypDomainName);

  // DstIP is valid here, so the transport alone makes the result empty.
  EXPECT_FALSE(m.UDPAddr());  // tcp record
  m.NetWork = NetWork::UDP;
  m.DstPort = 53;
  ASSERT_TRUE(m.UDPAddr());
  EXPECT_EQ(m.UDPAddr()->String(), "1.2.3.4:53");

  EXPECT_EQ(m.RuleHost(), "example.org");
  m.SniffHost = "sniffed.example";
  EXPECT_EQ(m.RuleHost(), "sniffed.example");

  // Both halves are needed: first address and port are missing, then just the port.
  EXPECT_FALSE(m.SourceValid());
  m.SrcIP = IPOf("10.0.0.1");
  EXPECT_FALSE(m.SourceValid());
  m.SrcPort = 1;
  EXPECT_TRUE(m.SourceValid());
  m.SrcIP = IPOf("::ffff:10.0.0.1");
  EXPECT_EQ(m.SourceAddrPort().String(), "10.0.0.1:1");
}

TEST(Metadata, SetRemoteAddress) {
  Metadata m;
  m.Host = "old.example";
  // Three effects in one call: the mapped address is unmapped, the old Host is cleared and the
  // port is set.
  ASSERT_TRUE(m.SetRemoteAddress("[::ffff:10.0.0.1]:80"));
  EXPECT_EQ(m.DstIP, IPOf("10.0.0.1"));
  EXPECT_EQ(m.Host, "");
  EXPECT_EQ(m.DstPort, 80);

  // 99999 does not fit in 16 bits, so the port becomes 0 and the call still succeeds; the name
  // replaces the address set above.
  ASSERT_TRUE(m.SetRemoteAddress("example.org:99999"));
  EXPECT_EQ(m.Host, "example.org");
  EXPECT_FALSE(m.DstIP.IsValid());
  EXPECT_EQ(m.DstPort, 0);

  ASSERT_TRUE(m.SetRemoteAddress("[fe80::1%eth0]:53"));
  EXPECT_EQ(m.DstIP.String(), "fe80::1%eth0");

  // The copy is the reference for the failing call below, which has no port to split off and must
  // leave destination address, port and name alone.
  Metadata before = m;
  auto r = m.SetRemoteAddress("example.org");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "address example.org: missing port in address");
  EXPECT_EQ(m.DstIP, before.DstIP);
  EXPECT_EQ(m.DstPort, before.DstPort);
  EXPECT_EQ(m.Host, before.Host);
}

// A parsed address gives the very record its text gives, whatever the record held before.
TEST(Metadata, SetRemoteAddressValueMatchesText) {
  // Covers plain, mapped, zoned and bracketed addresses, names with and without a trailing dot, an
  // empty host, and the port limits 0 and 65535.
  const char* texts[] = {
      "1.2.3.4:80",       "[::ffff:10.0.0.1]:443", "[fe80::1%eth0]:53", "[2001:db8::1]:65535",
      "example.org:8080", "example.org.:1",        "host.test:0",       ":80",
      "0.0.0.0:65535",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto value = common::net::Socksaddr::ParseHostPort(text);
    ASSERT_TRUE(value);
    // Starting from an empty and from a full record shows that neither overload leaves behind a
    // field that the other would reset.
    for (Metadata start : {Metadata{}, FullRecord()}) {
      Metadata by_text = start;
      Metadata by_value = start;
      // The explicit string_view selects the text overload.
      ASSERT_TRUE(by_text.SetRemoteAddress(std::string_view(text)));
      by_value.SetRemoteAddress(*value);
      // GoString prints each field, the raw addresses included, so equal texts mean equal records;
      // ToJSON would miss the raw ones.
      EXPECT_EQ(by_value.GoString(), by_text.GoString());
    }
  }

  // A name is kept as it stands: address literals in names are the dispatcher's to read.
  Metadata m = FullRecord();
  m.SetRemoteAddress(common::net::Socksaddr::FromFqdn("1.2.3.4", 80));
  EXPECT_EQ(m.Host, "1.2.3.4");
  EXPECT_FALSE(m.DstIP.IsValid());
  EXPECT_EQ(m.DstPort, 80);
}

TEST(Metadata, SetRemoteAddr) {
  using common::net::Addr;
  using common::net::Socksaddr;
  Metadata m;
  // An empty address is a success that changes nothing, not an error.
  ASSERT_TRUE(m.SetRemoteAddr(Addr()));
  EXPECT_FALSE(m.Valid());

  // An address already in place, to show that a name with a nonzero port sets Host and DstPort
  // only.
  m.DstIP = IPOf("9.9.9.9");
  ASSERT_TRUE(m.SetRemoteAddr(Addr("udp", Socksaddr::FromFqdn("example.org", 53))));
  EXPECT_EQ(m.Host, "example.org");
  EXPECT_EQ(m.DstPort, 53);
  EXPECT_EQ(m.DstIP, IPOf("9.9.9.9"));  // kept

  // Port 0: the text form "example.net:0" is used, which clears DstIP.
  ASSERT_TRUE(m.SetRemoteAddr(Addr("tcp", Socksaddr::FromFqdn("example.net", 0))));
  EXPECT_EQ(m.Host, "example.net");
  EXPECT_FALSE(m.DstIP.IsValid());

  // The mirror case: an address with a nonzero port sets DstIP and DstPort and leaves Host alone.
  m.Host = "keep.example";
  ASSERT_TRUE(m.SetRemoteAddr(Addr::Tcp(*common::AddrPort::Parse("[::ffff:1.2.3.4]:8080"))));
  EXPECT_EQ(m.DstIP, IPOf("1.2.3.4"));
  EXPECT_EQ(m.DstPort, 8080);
  EXPECT_EQ(m.Host, "keep.example");

  // The raw inner address wins over the outer text.
  auto inner = std::make_shared<const Addr>(Addr::Tcp(*common::AddrPort::Parse("5.6.7.8:9")));
  Metadata w;
  ASSERT_TRUE(w.SetRemoteAddr(Addr::Custom("wrap", "ignored.example:1", inner)));
  EXPECT_EQ(w.DstIP, IPOf("5.6.7.8"));
  EXPECT_EQ(w.DstPort, 9);

  // A failing inner address falls back to the outer text; an unsplittable text is the error.
  auto bad_inner = std::make_shared<const Addr>(Addr::Custom("x", "no-port"));
  Metadata f;
  ASSERT_TRUE(f.SetRemoteAddr(Addr::Custom("wrap", "outer.example:7", bad_inner)));
  EXPECT_EQ(f.Host, "outer.example");
  EXPECT_EQ(f.DstPort, 7);
  // With neither an inner address nor a port in its text, no route is left and the split error
  // comes back.
  EXPECT_FALSE(f.SetRemoteAddr(Addr::Custom("pipe", "pipe-name")));
}

TEST(Metadata, CloneAndPure) {
  // The record must be owned by a shared_ptr, otherwise Pure could not return the same object and
  // the pointer comparisons below would fail.
  auto m = std::make_shared<Metadata>(FullRecord());
  m->DNSMode = DNSMode::FakeIP;
  EXPECT_EQ(m->Pure(), m);
  m->DNSMode = DNSMode::RedirHost;
  auto pure = m->Pure();
  EXPECT_NE(pure, m);
  EXPECT_EQ(pure->Host, "");
  EXPECT_EQ(m->Host, "example.org");
  EXPECT_EQ(pure->DstIP, m->DstIP);
  // Still in redir-host mode, but without an address the name is the only destination, so the
  // record itself comes back with its Host.
  m->DstIP = {};
  EXPECT_EQ(m->Pure(), m);

  auto c = m->Clone();
  EXPECT_NE(c, m);
  EXPECT_EQ(c->ToJSON(), m->ToJSON());
  // Writing to the clone must not reach the original.
  c->Host = "changed";
  EXPECT_EQ(m->Host, "example.org");
}

TEST(Metadata, SwapSrcDst) {
  Metadata m = FullRecord();
  m.SwapSrcDst();
  EXPECT_EQ(m.SrcIP, IPOf("2001:db8::1"));
  EXPECT_EQ(m.DstIP, IPOf("192.168.1.2"));
  EXPECT_EQ(m.SrcPort, 443);
  EXPECT_EQ(m.DstPort, 51000);
  EXPECT_EQ(m.SrcIPASN, "AS15169 Google LLC");
  EXPECT_EQ(m.DstGeoIP, std::vector<std::string>{"LAN"});
  // Host does not take part in the swap, so it still names the former destination.
  EXPECT_EQ(m.Host, "example.org");
}

TEST(Metadata, GoString) {
  Metadata m;
  m.Host = "a\"b";
  m.DstPort = 443;
  std::string s = m.GoString();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(s.rfind("&constant.Metadata{NetWork:0, Type:0, SrcIP:netip.Addr{}, ", 0), 0u) << s;
  // 0x1bb is 443: 256 + 11 * 16 + 11.
  EXPECT_NE(s.find("DstPort:0x1bb"), std::string::npos) << s;
  EXPECT_NE(s.find(R"(Host:"a\"b")"), std::string::npos) << s;
  // A list that was never looked up prints as a nil slice.
  EXPECT_NE(s.find("SrcGeoIP:[]string(nil)"), std::string::npos) << s;
}

TEST(MetadataEnums, TypeTable) {
  using T = constant::Type;
  // Written out by hand instead of derived from the name arrays, so an entry shifted in either
  // array or in the enumeration is caught.
  const std::pair<T, std::string_view> table[] = {
      {T::HTTP, "HTTP"},
      {T::HTTPS, "HTTPS"},
      {T::Socks4, "Socks4"},
      {T::Socks5, "Socks5"},
      {T::ShadowSocks, "ShadowSocks"},
      {T::Vmess, "Vmess"},
      {T::Vless, "Vless"},
      {T::Redir, "Redir"},
      {T::TProxy, "TProxy"},
      {T::Trojan, "Trojan"},
      {T::Tunnel, "Tunnel"},
      {T::Tun, "Tun"},
      {T::Tuic, "Tuic"},
      {T::Hysteria2, "Hysteria2"},
      {T::AnyTLS, "AnyTLS"},
      {T::Mieru, "Mieru"},
      {T::Sudoku, "Sudoku"},
      {T::TrustTunnel, "TrustTunnel"},
      {T::Inner, "Inner"},
  };
  int i = 0;
  for (const auto& [v, text] : table) {
    // The counter requires the values to run from 0 without gaps, which indexing the name arrays
    // relies on.
    EXPECT_EQ(static_cast<int>(v), i++) << text;
    EXPECT_EQ(String(v), text);
    std::string upper(text);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto parsed = ParseType(upper);
    ASSERT_TRUE(parsed) << upper;
    EXPECT_EQ(*parsed, v) << upper;
  }
}

TEST(MetadataEnums, NetWorkAndType) {
  EXPECT_EQ(String(NetWork::TCP), "tcp");
  EXPECT_EQ(String(NetWork::ALLNet), "all");
  // 3 and 19 lie one past the last enumerator of their types, and -1 lies below the first.
  EXPECT_EQ(String(static_cast<NetWork>(3)), "invalid");
  EXPECT_EQ(String(Type::ShadowSocks), "ShadowSocks");
  EXPECT_EQ(String(Type::Inner), "Inner");
  EXPECT_EQ(String(static_cast<Type>(19)), "Unknown");
  EXPECT_EQ(String(static_cast<Type>(-1)), "Unknown");
  EXPECT_EQ(fmt::format("{}/{}", NetWork::UDP, Type::TProxy), "udp/TProxy");
  EXPECT_EQ(nlohmann::json(Type::Hysteria2), "Hysteria2");

  EXPECT_EQ(*ParseType("SOCKS5"), Type::Socks5);
  EXPECT_EQ(*ParseType("TRUSTTUNNEL"), Type::TrustTunnel);
  EXPECT_EQ(*ParseType("INNER"), Type::Inner);
  EXPECT_EQ(ParseType("socks5").error().Text(), "unknown type: socks5");
  // The display name is not accepted back: String gives "Socks5", but ParseType knows only
  // "SOCKS5".
  EXPECT_EQ(ParseType("Socks5").error().Text(), "unknown type: Socks5");
  EXPECT_FALSE(ParseType("SOCKS"));
}

}  // namespace
}  // namespace constant
