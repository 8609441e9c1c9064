/*
 * Checks the rtnetlink codec without a kernel: requests are encoded, split and decoded, and the
 * result must equal the input. Further tests read a hand-built acknowledgement and damage valid
 * messages byte by byte to see where they are refused. The byte patches assume a little-endian
 * host, where the low byte of a length comes first.
 */
#include "listener/tun/rtnetlink.h"

#include <gtest/gtest.h>

#include <cstring>

namespace listener::tun::rtnl {
namespace {

common::Prefix P(const char* s) { return *common::Prefix::Parse(s); }

// A request read back the way the kernel would see it, after its header is checked.
Message One(const std::vector<uint8_t>& wire, uint16_t type) {
  // The returned message still points into `wire`. Passing a temporary is fine as long as the
  // message is decoded within the same expression.
  auto msgs = Split(wire);
  EXPECT_TRUE(msgs);
  EXPECT_EQ(msgs->size(), 1u);
  EXPECT_EQ(msgs->front().type, type);
  return msgs->front();
}

TEST(Rtnetlink, RulesRoundTripWithEverySelector) {
  Rule r;
  r.family = 2;
  r.priority = 9000;
  // Too large for the one-byte table field, so the value can come back only through the table
  // attribute.
  r.table = 2022;
  r.uid_range = Range{1000, 2000};
  r.sport_range = Range{100, 200};
  r.dport_range = Range{53, 53};
  r.ip_proto = 17;
  r.iif = "eth0";
  r.oif = "wlan0";
  r.fwmark = 8228;
  r.fwmask = 0xffffffff;
  r.invert = true;
  r.destination = P("10.0.0.0/8");
  r.source = P("192.168.0.0/16");
  auto wire = EncodeRule(kNewRule, 7, r);
  auto m = One(wire, kNewRule);
  EXPECT_EQ(m.seq, 7u);
  EXPECT_EQ(m.flags & (kFlagRequest | kFlagAck | kFlagCreate | kFlagExcl),
            kFlagRequest | kFlagAck | kFlagCreate | kFlagExcl);
  auto back = DecodeRule(m);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, r);

  // A rule with few fields set: the table, the selectors and the suppress length are not sent and
  // must come back as their defaults.
  Rule unreachable;
  unreachable.family = 10;
  unreachable.priority = 9001;
  unreachable.action = kRuleUnreachable;
  back = DecodeRule(One(EncodeRule(kDelRule, 8, unreachable), kDelRule));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, unreachable);
}

TEST(Rtnetlink, RoutesAndAddressesRoundTrip) {
  Route r;
  r.family = 2;
  r.table = 2022;  // beyond a byte: carried by the attribute
  // Sent without a destination attribute, so the decoder has to rebuild the prefix from the
  // family.
  r.destination = P("0.0.0.0/0");
  r.oif = 5;
  auto back = DecodeRoute(One(EncodeRoute(kNewRoute, 1, r), kNewRoute));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);

  Route thr;
  thr.family = 10;
  thr.table = 100;
  thr.type = kRouteThrow;
  thr.destination = P("fd00::/8");
  thr.gateway = *common::IP::Parse("fe80::1");
  thr.priority = 3;
  back = DecodeRoute(One(EncodeRoute(kNewRoute, 1, thr), kNewRoute));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, thr);

  // The host part .1 must survive; masking to the /30 would turn it into 198.18.0.0.
  Address a{4, P("198.18.0.1/30")};
  auto ab = DecodeAddress(One(EncodeAddress(kNewAddr, 2, a), kNewAddr));
  ASSERT_TRUE(ab);
  EXPECT_EQ(*ab, a);
}

TEST(Rtnetlink, SetLinkCarriesIndexMtuAndUp) {
  const auto wire = EncodeSetLink(3, 12, 9000, true);
  auto m = One(wire, kNewLink);
  auto l = DecodeLink(m);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->index, 12);
  EXPECT_EQ(l->mtu, 9000u);
  EXPECT_EQ(l->flags & 1u, 1u);
}

TEST(Rtnetlink, ErrorsAndAcknowledgements) {
  // 16 bytes of header, 4 of errno and 16 for the header of the request being answered.
  std::vector<uint8_t> ack(36, 0);
  uint32_t len = 36;
  std::memcpy(ack.data(), &len, 4);
  ack[4] = kError;
  int32_t err = -17;  // EEXIST
  std::memcpy(ack.data() + 16, &err, 4);
  auto m = One(ack, kError);
  EXPECT_EQ(*DecodeError(m), 17);
  err = 0;
  std::memcpy(ack.data() + 16, &err, 4);
  EXPECT_EQ(*DecodeError(One(ack, kError)), 0);
}

TEST(Rtnetlink, MalformedInputIsAnError) {
  Rule simple;
  simple.family = 2;
  simple.priority = 1;
  simple.table = 5;
  auto good = EncodeRule(kNewRule, 1, simple);
  struct Case {
    // The flag `split_fails` separates damage that Split must catch from damage that gets through
    // to the decoders.
    const char* name;
    std::vector<uint8_t> bytes;
    bool split_fails;
  };
  // Ten bytes cannot hold the 16-byte message header.
  std::vector<uint8_t> short_header(good.begin(), good.begin() + 10);
  std::vector<uint8_t> long_len = good;
  // The message is 44 bytes: 28 of headers and two attributes of 8. It now claims 48.
  long_len[0] = static_cast<uint8_t>(good.size() + 4);
  std::vector<uint8_t> tiny_len = good;
  tiny_len[0] = 8;
  tiny_len[1] = tiny_len[2] = tiny_len[3] = 0;
  // An attribute claiming more bytes than its message holds.
  std::vector<uint8_t> bad_attr = good;
  // The low length byte of the first attribute, just after both headers: it claims 255 bytes where
  // 16 are left.
  bad_attr[16 + 12] = 0xff;
  std::vector<uint8_t> short_body(good.begin(), good.begin() + 20);
  // The length agrees with the cut, so Split accepts the message, but the body has 4 of the 12
  // fixed bytes.
  short_body[0] = 20;
  for (const Case& c : std::vector<Case>{{"header cut", short_header, true},
                                         {"length past end", long_len, true},
                                         {"length below header", tiny_len, true},
                                         {"attribute past end", bad_attr, false},
                                         {"fixed header cut", short_body, false}}) {
    SCOPED_TRACE(c.name);
    auto msgs = Split(c.bytes);
    if (c.split_fails) {
      EXPECT_FALSE(msgs);
      continue;
    }
    ASSERT_TRUE(msgs);
    EXPECT_FALSE(DecodeRule(msgs->front()));
    // Rules and routes share the size of the fixed header, so both decoders must refuse the same
    // bytes.
    EXPECT_FALSE(DecodeRoute(msgs->front()));
  }
  // A route prefix longer than its family allows.
  Route r8;
  r8.family = 2;
  r8.destination = P("10.0.0.0/8");
  auto route = EncodeRoute(kNewRoute, 1, r8);
  // The destination length in the fixed header; IPv4 allows at most 32.
  route[16 + 1] = 33;
  EXPECT_FALSE(DecodeRoute(Split(route)->front()));
}

}  // namespace
}  // namespace listener::tun::rtnl
