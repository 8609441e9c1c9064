/*
 * Pins down the text forms and rules of the address types through their public calls: parsing,
 * printing, byte access, classification, stepping, masking and host/port splitting. The larger
 * tests walk tables of input and expected text and add the input to the failure message; the
 * others check single values, mostly at range boundaries. The tests share no state, so they can
 * run in any order.
 */
#include "common/netip.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(IP, ParseAndStringRoundTrip) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},  // not mapped: plain IPv6 form
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
  };
  for (const Case& c : cases) {
    auto ip = IP::Parse(c.in);
    ASSERT_TRUE(ip) << c.in << ": " << ip.error().Text();
    EXPECT_EQ(ip->String(), c.out) << c.in;
    // Printing must lose nothing: the text parses back to an equal value, and equality covers
    // family and zone as well as the bytes.
    auto again = IP::Parse(ip->String());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *ip);
  }
  EXPECT_EQ(IP().String(), "invalid IP");
}

TEST(IP, ParseRejectsBadInput) {
  struct Case {
    const char* in;
    const char* err;
  };
  // An error quotes the whole input and, where it ends in (at ...), the rest of the input from the
  // point of failure. For 1..2.3 that is .2.3, starting at the second dot, where a digit was due.
  // 1:2:3:4::5:6:7:8 fails because its eight written groups leave no field for :: to fill.
  const Case cases[] = {
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"01.2.3.4", "ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero"},
      {"1.2.3.256", "ParseAddr(\"1.2.3.256\"): IPv4 field has value >255"},
      {"1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"1.2.3.4.5", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long"},
      {"1..2.3", "ParseAddr(\"1..2.3\"): IPv4 field must have at least one digit (at \".2.3\")"},
      {"1.2.3.4%eth0", "ParseAddr(\"1.2.3.4%eth0\"): unexpected character (at \"%eth0\")"},
      {"%eth0", "ParseAddr(\"%eth0\"): missing IPv6 address"},
      {"fe80::1%", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
      {"1::2::3", "ParseAddr(\"1::2::3\"): multiple :: in address (at \":3\")"},
      {"12345::",
       "ParseAddr(\"12345::\"): each colon-separated field must have at most 4 hex digits (at \"12345::\")"},
      {"1:2:3:4:5:6:7", "ParseAddr(\"1:2:3:4:5:6:7\"): address string too short"},
      {"1:2:3:4:5:6:7:8:9", "ParseAddr(\"1:2:3:4:5:6:7:8:9\"): trailing garbage after address (at \"9\")"},
      {"1:2:3:4::5:6:7:8",
       "ParseAddr(\"1:2:3:4::5:6:7:8\"): the :: must expand to at least one field of zeros"},
      {"1:", "ParseAddr(\"1:\"): colon must be followed by more characters (at \":\")"},
      {"1:2:1.2.3.4",
       "ParseAddr(\"1:2:1.2.3.4\"): embedded IPv4 address must replace the final 2 fields of the address (at "
       "\"1.2.3.4\")"},
      {"::ffff:01.2.3.4", "ParseAddr(\"::ffff:01.2.3.4\"): IPv4 field has octet with leading zero"},
      {"[::1]",
       "ParseAddr(\"[::1]\"): each colon-separated field must have at least one digit (at \"[::1]\")"},
      {"example.org", "ParseAddr(\"example.org\"): unexpected character (at \"example.org\")"},
  };
  for (const Case& c : cases) {
    auto ip = IP::Parse(c.in);
    ASSERT_FALSE(ip) << c.in;
    EXPECT_EQ(ip.error().Text(), c.err);
  }
}

TEST(IP, MappingAndBytes) {
  IP mapped = *IP::Parse("::ffff:10.0.0.1");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), IP::V4(10, 0, 0, 1));
  // The zone goes with the mapping, since an IPv4 address carries none; for the same reason
  // WithZone on an IPv4 address further down has no effect.
  EXPECT_EQ(mapped.WithZone("eth0").Unmap().Zone(), "");
  EXPECT_EQ(IP::V4(10, 0, 0, 1).To16(), mapped);
  // The bit length, 32 against 128, is part of equality, so the two forms differ until one is
  // converted.
  EXPECT_NE(IP::V4(10, 0, 0, 1), mapped);
  EXPECT_EQ(IP::V4(1, 2, 3, 4).Bytes(), std::string_view("\x01\x02\x03\x04", 4));
  EXPECT_EQ(mapped.Bytes().size(), 16u);
  EXPECT_EQ(IP::FromBytes(std::string_view("\x01\x02\x03\x04", 4)), IP::V4(1, 2, 3, 4));
  // Three bytes match neither address length, 4 or 16.
  EXPECT_FALSE(IP::FromBytes("abc").IsValid());
  EXPECT_EQ(IP::V4(1, 2, 3, 4).WithZone("x").Zone(), "");
  EXPECT_EQ(IP().Unmap(), IP());
}

TEST(IP, Classification) {
  auto p = [](const char* s) { return *IP::Parse(s); };
  EXPECT_TRUE(p("127.1.2.3").IsLoopback());
  EXPECT_TRUE(p("::1").IsLoopback());
  // A mapped address is judged here by the IPv4 address inside it.
  EXPECT_TRUE(p("::ffff:127.0.0.1").IsLoopback());
  EXPECT_TRUE(p("0.0.0.0").IsUnspecified());
  EXPECT_TRUE(p("::").IsUnspecified());
  // The unspecified check does not look through the mapping: the ffff group makes this a non-zero
  // IPv6 address.
  EXPECT_FALSE(p("::ffff:0.0.0.0").IsUnspecified());
  EXPECT_TRUE(p("172.31.255.255").IsPrivate());
  EXPECT_FALSE(p("172.32.0.0").IsPrivate());
  EXPECT_TRUE(p("fd00::1").IsPrivate());
  EXPECT_TRUE(p("169.254.1.1").IsLinkLocalUnicast());
  // fe80::/10 fixes ten bits, so the first group runs from fe80 to febf, and fec0 falls just
  // outside.
  EXPECT_TRUE(p("febf::1").IsLinkLocalUnicast());
  EXPECT_FALSE(p("fec0::1").IsLinkLocalUnicast());
  EXPECT_TRUE(p("239.1.1.1").IsMulticast());
  EXPECT_TRUE(p("ff02::1").IsMulticast());
  EXPECT_TRUE(p("8.8.8.8").IsGlobalUnicast());
  // Global unicast does not mean publicly routable: a private address counts, while the broadcast
  // and absent addresses do not.
  EXPECT_TRUE(p("10.0.0.1").IsGlobalUnicast());
  EXPECT_FALSE(p("255.255.255.255").IsGlobalUnicast());
  EXPECT_FALSE(IP().IsGlobalUnicast());
  EXPECT_FALSE(IP().IsLoopback());
}

TEST(IP, NextPrevStayInFamily) {
  EXPECT_EQ(IP::V4(1, 2, 3, 255).Next(), IP::V4(1, 2, 4, 0));
  // Stepping past either end gives the absent address, not the opposite end of the range, so a
  // loop can stop on IsValid.
  EXPECT_FALSE(IP::V4(255, 255, 255, 255).Next().IsValid());
  EXPECT_FALSE(IP::V4(0, 0, 0, 0).Prev().IsValid());
  EXPECT_EQ(IP::V4(1, 2, 4, 0).Prev(), IP::V4(1, 2, 3, 255));
  // Here ::ffff is the plain number 65535, not a mapped address. Adding one gives 0x10000, whose
  // low two groups are 1 and 0.
  EXPECT_EQ(IP::Parse("::ffff")->Next().String(), "::1:0");
  EXPECT_FALSE(IP::Parse("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")->Next().IsValid());
  EXPECT_FALSE(IP::Parse("::")->Prev().IsValid());
}

TEST(AddrPort, ParseAndString) {
  EXPECT_EQ(AddrPort::Parse("1.2.3.4:80")->String(), "1.2.3.4:80");
  EXPECT_EQ(AddrPort::Parse("[::1]:53")->String(), "[::1]:53");
  EXPECT_EQ(AddrPort::Parse("[fe80::1%eth0]:8080")->String(), "[fe80::1%eth0]:8080");
  EXPECT_EQ(AddrPort::Parse("[::ffff:1.2.3.4]:1")->String(), "[::ffff:1.2.3.4]:1");
  EXPECT_EQ(AddrPort::Parse("1.2.3.4:65535")->Port(), 65535);
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:-1", "::1:80", "[1.2.3.4]:80",
                          "[::1:80", "example.org:80"}) {
    EXPECT_FALSE(AddrPort::Parse(bad)) << bad;
  }
  // Without brackets the last group cannot be told from a port, as ::1:80 is itself a valid IPv6
  // address, hence the specific message.
  EXPECT_EQ(AddrPort::Parse("::1:80").error().Text(),
            "invalid ip:port \"::1:80\", IPv6 addresses must be surrounded by square brackets");
}

TEST(Prefix, ParseContainsMask) {
  auto p = Prefix::Parse("10.1.2.3/8");
  ASSERT_TRUE(p);
  // Parsing keeps the host bits as written; Masked is the step that clears them.
  EXPECT_EQ(p->String(), "10.1.2.3/8");
  EXPECT_EQ(p->Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(p->Contains(IP::V4(10, 255, 0, 1)));
  EXPECT_FALSE(p->Contains(IP::V4(11, 0, 0, 1)));
  EXPECT_FALSE(p->Contains(*IP::Parse("::ffff:10.0.0.1")));  // families are not mixed
  auto v6 = Prefix::Parse("2001:db8::/33");
  ASSERT_TRUE(v6);
  // A /33 reaches one bit into the third group. 7fff has that bit clear, like the prefix, and 8000
  // has it set; masking ffff to that one bit leaves 8000.
  EXPECT_TRUE(v6->Contains(*IP::Parse("2001:db8:7fff::1")));
  EXPECT_FALSE(v6->Contains(*IP::Parse("2001:db8:8000::1")));
  EXPECT_EQ(Prefix::Parse("2001:db8:ffff::/33")->Masked().String(), "2001:db8:8000::/33");
  // With zero bits to compare, any address of the same family matches.
  EXPECT_TRUE(Prefix::Parse("0.0.0.0/0")->Contains(IP::V4(1, 2, 3, 4)));
  EXPECT_EQ(Prefix::Parse("1.2.3.4/32")->Masked().String(), "1.2.3.4/32");
  // The length must fit the family (32 or 128) and have no sign or leading zero; a zone in a
  // prefix is refused.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/08", "10.0.0.0/-1", "10.0.0.0/",
                          "fe80::%eth0/64", "::/129", "x/8"}) {
    EXPECT_FALSE(Prefix::Parse(bad)) << bad;
  }
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
}

TEST(HostPort, SplitLikeThePlatform) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // Splitting does not require a non-empty host or port. Brackets are removed, and a zone stays
  // with the host.
  const Case ok[] = {
      {"example.org:80", "example.org", "80"},
      {"[::1]:53", "::1", "53"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1"},
  };
  for (const Case& c : ok) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  struct Bad {
    const char* in;
    const char* err;
  };
  // Empty input gives the bare reason, without the address part. In [::1]x:80 the character after
  // the bracket is not a colon, so the port counts as missing although :80 follows later.
  const Bad bad[] = {
      {"example.org", "address example.org: missing port in address"},
      {"", "missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
  };
  for (const Bad& c : bad) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // The colon in the host is what brings the brackets back, so the result can be split again.
  EXPECT_EQ(JoinHostPort("::1", "53"), "[::1]:53");
  EXPECT_EQ(JoinHostPort("example.org", "443"), "example.org:443");
}

}  // namespace
}  // namespace common
