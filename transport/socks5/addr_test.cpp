/*
 * Checks the SOCKS5 address and UDP packet functions against exact bytes and texts. The address
 * cases go through parsing, encoding and decoding and compare the results with each other, so that
 * the direct path and the path through bytes agree. Others probe the edges: truncated input,
 * unknown types, the 255-byte name limit, mapped IPv6 addresses and malformed UDP headers.
 */
#include "transport/socks5/addr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace transport::socks5 {
namespace {

// Makes bytes from text. Literals that contain zero bytes are given an explicit length by the
// callers, as they would otherwise end at the first zero.
std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

// The destination decoded from ParseAddr's bytes is ParseDestination's value, so a listener may skip
// the bytes without changing what reaches the metadata.
TEST(Socks5Addr, DecodeMatchesParseDestination) {
  using common::net::Socksaddr;
  // An empty `want` means the text must be refused, by ParseDestination and ParseAddr alike.
  struct Case {
    std::string text;
    std::optional<Socksaddr> want;
  };
  const common::IP v4 = common::IP::V4(1, 2, 3, 4);
  const std::vector<Case> cases = {
      {"1.2.3.4:80", Socksaddr{v4, {}, 80}},
      {"[::ffff:1.2.3.4]:0", Socksaddr{v4, {}, 0}},
      {"[fe80::1%eth0]:53", Socksaddr{*common::IP::Parse("fe80::1"), {}, 53}},
      {"[2001:db8::1]:65535", Socksaddr{*common::IP::Parse("2001:db8::1"), {}, 65535}},
      {"example.test.:443", Socksaddr::FromFqdn("example.test.", 443)},
      {":80", Socksaddr::FromFqdn("", 80)},
      {std::string(256, 'a') + ":1", std::nullopt},
      {"a]b:80", std::nullopt},
      {"1.2.3.4:65536", std::nullopt},
      {"example.test", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto dst = ParseDestination(c.text);
    EXPECT_EQ(dst, c.want);
    auto bytes = ParseAddr(c.text);
    // Fatal on mismatch, so the comparison below never runs with only one of the two present.
    ASSERT_EQ(bytes.has_value(), dst.has_value());
    if (bytes) EXPECT_EQ(DecodeAddr(*bytes), dst);
  }
  // With host and port apart, a bracket is refused but a bare "::1" is accepted, since no split is
  // needed to find the port.
  EXPECT_EQ(DestinationOf("a[b", 80), std::nullopt);
  EXPECT_EQ(DestinationOf("::1", 80), (Socksaddr{*common::IP::Parse("::1"), {}, 80}));

  // Bytes decode as written: a mapped IPv6 address stays one, a name keeps its dots.
  const std::vector<uint8_t> mapped{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 80};
  // The input is type 4, ten zero bytes, ff ff, the IPv4 bytes and the port, 19 in all.
  // ParseDestination would have unmapped the same address.
  EXPECT_EQ(DecodeAddr(mapped), (Socksaddr{*common::IP::Parse("::ffff:1.2.3.4"), {}, 80}));
  // Type 1 needs seven bytes and only four are here; the next line has enough bytes but an unknown
  // type.
  EXPECT_EQ(DecodeAddr(std::vector<uint8_t>{1, 1, 2, 3}), std::nullopt);
  EXPECT_EQ(DecodeAddr(std::vector<uint8_t>{9, 1, 2, 3, 4, 0, 80}), std::nullopt);
}

// Pins the exact wire bytes. An absent `bytes` stands for text that must be refused, such as a
// missing port or an unclosed bracket.
TEST(Socks5Addr, ParseAddr) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const std::string name12 = "example.test";
  // 255 is the largest name the length byte can hold, written as 0xff; one byte more must fail.
  const std::string a255(255, 'a'), a256(256, 'a');
  const std::vector<Case> cases = {
      {"1.2.3.4:80", std::string("\x01\x01\x02\x03\x04\x00\x50", 7)},
      {"[::ffff:1.2.3.4]:80", std::string("\x01\x01\x02\x03\x04\x00\x50", 7)},
      {name12 + ":443", std::string("\x03\x0c", 2) + name12 + "\x01\xbb"},
      {":80", std::string("\x03\x00\x00\x50", 4)},
      {"[::1]:53", std::string("\x04", 1) + std::string(15, '\0') + std::string("\x01\x00\x35", 3)},
      {a255 + ":1", fmt::format("\x03\xff{}{}", a255, std::string("\x00\x01", 2))},
      {a256 + ":1", std::nullopt},
      {"1.2.3.4:65536", std::nullopt},
      {"1.2.3.4:-1", std::nullopt},
      {"1.2.3.4:", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"[::1:80", std::nullopt},
  };
  for (const Case& c : cases) {
    auto a = ParseAddr(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(a) << c.text;
      continue;
    }
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(std::vector<uint8_t>(a->Bytes().begin(), a->Bytes().end()), B(*c.bytes)) << c.text;
  }
}

// The two constructors treat mapped addresses differently: AddrFromStdAddrPort keeps them as type
// 4, 19 bytes long, while ParseAddrToSocksAddr unmaps them to type 1, 7 bytes long.
TEST(Socks5Addr, MappedAddressesByConstructor) {
  auto mapped = *common::IP::Parse("::ffff:1.2.3.4");
  EXPECT_EQ(AddrFromStdAddrPort(mapped, 80).size(), 19u);
  EXPECT_EQ(AddrFromStdAddrPort(common::IP::V4(1, 2, 3, 4), 80).size(), 7u);
  // An absent IP is not IPv4, so it is written as type 4 with zero bytes.
  EXPECT_EQ(AddrFromStdAddrPort(common::IP(), 80).Bytes()[0], AtypIPv6);

  auto tcp = ParseAddrToSocksAddr(common::net::Addr::Tcp({mapped, 80}));
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->String(), "1.2.3.4:80");
  EXPECT_EQ(tcp->size(), 7u);
  EXPECT_FALSE(ParseAddrToSocksAddr(common::net::Addr()));
  // Anything else goes through its text.
  auto custom = ParseAddrToSocksAddr(common::net::Addr::Custom("pipe", "host.test:99"));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->String(), "host.test:99");
}

TEST(Socks5Addr, StringAndUDPAddr) {
  EXPECT_EQ(ParseAddr("[2001:db8::1]:443")->String(), "[2001:db8::1]:443");
  EXPECT_EQ(ParseAddr("10.0.0.1:8080")->String(), "10.0.0.1:8080");
  // A type 3 name of three bytes, "a:b", with port 7. Its colon makes the text form add brackets,
  // although it is no IP.
  std::string colon = std::string("\x03\x03", 2) + "a:b" + std::string("\x00\x07", 2);
  EXPECT_EQ(AddrString(B(colon)), "[a:b]:7");
  EXPECT_EQ(AddrString(B(std::string("\x09\x00\x00", 3))), ":");
  // A truncated address reads nothing past its end.
  EXPECT_EQ(AddrString(B(std::string("\x04\x00\x00", 3))), ":");

  EXPECT_EQ(ParseAddr("[::1]:53")->UDPAddr()->String(), "[::1]:53");
  // A name has no IP to return, and neither does an empty Addr.
  EXPECT_FALSE(ParseAddr("host.test:53")->UDPAddr());
  EXPECT_FALSE(Addr().UDPAddr());
}

TEST(Socks5Addr, SplitAddrBounds) {
  // Seven address bytes followed by four that must be left out of the view.
  std::string v4("\x01\x7f\x00\x00\x01\x00\x35rest", 11);
  auto a = SplitAddr(B(v4));
  ASSERT_TRUE(a);
  // Only the size is read here, because the view points into a temporary vector that is already
  // gone.
  EXPECT_EQ(a->size(), 7u);
  // In turn: a lone type byte, IPv4 one byte short, a five-byte name with seven of its nine bytes,
  // IPv6 one byte short, an unknown type, and nothing at all.
  for (std::string bad : {std::string("\x01", 1), std::string("\x01\x7f\x00\x00\x01\x00", 6),
                          std::string("\x03\x05host\x00\x01", 7), std::string("\x04") + std::string(17, '\0'),
                          std::string("\x02\x00\x00\x00\x00\x00\x00", 7), std::string()}) {
    EXPECT_FALSE(SplitAddr(B(bad))) << bad.size();
  }
}

TEST(Socks5Addr, UDPPackets) {
  std::string good("\x00\x00\x00\x01\x7f\x00\x00\x01\x00\x35xyz", 13);
  // Kept in a variable because the decoded address and payload are views into it.
  const auto good_bytes = B(good);
  auto p = DecodeUDPPacket(good_bytes);
  ASSERT_TRUE(p);
  EXPECT_EQ(AddrString(p->addr), "127.0.0.1:53");
  EXPECT_EQ(std::string(p->payload.begin(), p->payload.end()), "xyz");

  struct Case {
    std::string packet;
    const common::Error* err;
  };
  // The checks run in order, so each packet passes those before the one it names. The fourth
  // announces a ten-byte name but carries five, and the last has type 5.
  const std::vector<Case> bad = {
      {std::string("\x00\x00\x00\x01", 4), &ErrInsufficientLength},
      {std::string("\x00\x01\x00\x01\x7f\x00\x00\x01\x00\x35", 10), &ErrReservedNotZero},
      {std::string("\x00\x00\x01\x01\x7f\x00\x00\x01\x00\x35", 10), &ErrFragmented},
      {std::string("\x00\x00\x00\x03\x0a", 5) + "short", &ErrUDPHeader},
      {std::string("\x00\x00\x00\x05\x00\x00\x00", 7), &ErrUDPHeader},
  };
  for (const Case& c : bad) {
    auto r = DecodeUDPPacket(B(c.packet));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.err)) << r.error().Text();
  }

  auto addr = *ParseAddr("host.test:5353");
  auto wire = EncodeUDPPacket(addr, B("payload"));
  ASSERT_TRUE(wire);
  // The views in `back` point into the vector held by `wire`, which lives to the end of the test.
  auto back = DecodeUDPPacket(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(AddrString(back->addr), "host.test:5353");
  EXPECT_EQ(std::string(back->payload.begin(), back->payload.end()), "payload");
  EXPECT_TRUE(EncodeUDPPacket({}, B("x")).error().Is(ErrAddressInvalid));
}

TEST(Socks5Addr, ReplyError) {
  auto e = ReplyError(5);
  EXPECT_EQ(e.Text(), "SOCKS error: 5");
  EXPECT_EQ(ReplyCodeOf(e), 5);
  // An error built from plain text carries no ReplyCode, so there is nothing to find.
  EXPECT_FALSE(ReplyCodeOf(common::Error("x")));
}

}  // namespace
}  // namespace transport::socks5
