#include "lib/netstack/packet.h"

#include <gtest/gtest.h>

#include <string>

namespace lib::netstack {
namespace {

using common::IP;

IP V4(const char* s) { return *IP::Parse(s); }

TEST(Checksum, MatchesTheWorkedExampleAndOddLengths) {
  // RFC 1071's example: the folded sum of these bytes is 0xddf2.
  std::vector<uint8_t> b{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(SumBytes(b), 0xddf2u);
  EXPECT_EQ(FoldChecksum(SumBytes(b)), static_cast<uint16_t>(~0xddf2));
  std::vector<uint8_t> odd{0x01};
  EXPECT_EQ(SumBytes(odd), 0x0100u);  // the last byte is padded with zero
}

TEST(Packet, RoundTripsEachTransportInBothFamilies) {
  const std::string body = "payload";
  std::span<const uint8_t> pl(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  for (auto [s, d] : {std::pair{"10.0.0.1", "192.0.2.7"}, std::pair{"fd00::1", "2001:db8::9"}}) {
    IP src = V4(s), dst = V4(d);
    TcpHeader t{40000, 443, 0xfffffff0, 7, kTcpSyn | kTcpAck, 512, {1460, 7, true}};
    // The parsed payload points into the built packet, which must outlive it.
    auto tcp = BuildTcp(src, dst, t, pl);
    auto p = Parse(tcp);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->src, src);
    EXPECT_EQ(p->dst, dst);
    ASSERT_TRUE(p->tcp);
    EXPECT_EQ(p->tcp->seq, 0xfffffff0u);
    EXPECT_EQ(p->tcp->ack, 7u);
    EXPECT_EQ(p->tcp->flags, kTcpSyn | kTcpAck);
    EXPECT_EQ(p->tcp->window, 512);
    EXPECT_EQ(p->tcp->options.mss, 1460);
    EXPECT_EQ(p->tcp->options.window_scale, 7);
    EXPECT_TRUE(p->tcp->options.sack_permitted);
    EXPECT_EQ(std::string(p->payload.begin(), p->payload.end()), body);

    auto udp = BuildUdp(src, dst, {53, 5353}, pl);
    auto u = Parse(udp);
    ASSERT_TRUE(u) << u.error().Text();
    ASSERT_TRUE(u->udp);
    EXPECT_EQ(u->udp->src_port, 53);
    EXPECT_EQ(u->udp->dst_port, 5353);
    EXPECT_EQ(std::string(u->payload.begin(), u->payload.end()), body);

    uint8_t echo = src.Is4() ? kIcmpEchoRequest : kIcmp6EchoRequest;
    auto icmp = BuildIcmp(src, dst, {echo, 0, 0x00010002}, pl);
    auto i = Parse(icmp);
    ASSERT_TRUE(i) << i.error().Text();
    ASSERT_TRUE(i->icmp);
    EXPECT_EQ(i->icmp->type, echo);
    EXPECT_EQ(i->icmp->rest, 0x00010002u);
  }
}

TEST(Packet, SkipsIPv6ExtensionHeaders) {
  auto inner = BuildUdp(V4("fd00::1"), V4("fd00::2"), {1, 2}, {});
  // Insert a hop-by-hop header (8 bytes, next header UDP) after the fixed header.
  std::vector<uint8_t> pkt(inner.begin(), inner.begin() + 40);
  pkt[6] = 0;
  pkt[5] += 8;
  std::vector<uint8_t> hbh{kProtoUDP, 0, 1, 4, 0, 0, 0, 0};
  pkt.insert(pkt.end(), hbh.begin(), hbh.end());
  pkt.insert(pkt.end(), inner.begin() + 40, inner.end());
  auto p = Parse(pkt);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->protocol, kProtoUDP);
  EXPECT_EQ(p->ip_header_len, 48u);
  ASSERT_TRUE(p->udp);
  EXPECT_EQ(p->udp->dst_port, 2);
}

TEST(Packet, MalformedPacketsAreErrors) {
  auto tcp4 = BuildTcp(V4("10.0.0.1"), V4("10.0.0.2"), {1, 2, 3, 4, kTcpAck, 100, {}}, {});
  auto udp4 = BuildUdp(V4("10.0.0.1"), V4("10.0.0.2"), {1, 2}, {});
  auto udp6 = BuildUdp(V4("fd00::1"), V4("fd00::2"), {1, 2}, {});
  using Edit = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    const char* name;
    const std::vector<uint8_t>* base;
    Edit edit;
  } cases[] = {
      {"empty", &tcp4, [](auto& b) { b.clear(); }},
      {"version 5", &tcp4, [](auto& b) { b[0] = 0x55; }},
      {"short IPv4 header", &tcp4, [](auto& b) { b.resize(19); }},
      {"IHL below 5", &tcp4, [](auto& b) { b[0] = 0x44; }},
      {"IHL past the end", &tcp4,
       [](auto& b) {
         b[0] = 0x4f;
         b.resize(40);
       }},
      {"total length past the end", &tcp4, [](auto& b) { b[3] += 1; }},
      {"bad header checksum", &tcp4, [](auto& b) { b[8] ^= 1; }},
      {"later fragment", &tcp4, [](auto& b) { b[7] = 1; }},
      {"more fragments", &tcp4, [](auto& b) { b[6] = 0x20; }},
      {"short TCP header", &tcp4,
       [](auto& b) {
         b.resize(30);
         b[3] = 30;
       }},
      {"TCP data offset past the end", &tcp4, [](auto& b) { b[32] = 0xf0; }},
      {"TCP data offset below 5", &tcp4, [](auto& b) { b[32] = 0x40; }},
      {"bad TCP checksum", &tcp4, [](auto& b) { b[24] ^= 1; }},
      {"UDP length past the end", &udp4, [](auto& b) { b[25] = 9; }},
      {"UDP length below 8", &udp4, [](auto& b) { b[25] = 7; }},
      {"bad UDP checksum", &udp4, [](auto& b) { b[20] ^= 1; }},
      {"zero UDP checksum over IPv6", &udp6, [](auto& b) { b[46] = b[47] = 0; }},
      {"IPv6 payload length past the end", &udp6, [](auto& b) { b[5] += 1; }},
      {"truncated IPv6 extension header", &udp6, [](auto& b) { b[6] = 0; }},
      {"IPv6 fragment", &udp6, [](auto& b) { b[6] = 44; }},
  };
  for (const auto& c : cases) {
    auto b = *c.base;
    c.edit(b);
    EXPECT_FALSE(Parse(b)) << c.name;
  }
}

TEST(Packet, TcpOptionWithZeroLengthIsAnError) {
  TcpHeader h{1, 2, 3, 4, kTcpSyn, 100, {1460, {}, false}};
  auto b = BuildTcp(V4("10.0.0.1"), V4("10.0.0.2"), h, {});
  b[41] = 0;  // the MSS option's length
  EXPECT_FALSE(Parse(b));
}

TEST(Packet, ZeroUdpChecksumOverIPv4MeansNone) {
  auto b = BuildUdp(V4("10.0.0.1"), V4("10.0.0.2"), {1, 2}, {});
  b[26] = b[27] = 0;
  EXPECT_TRUE(Parse(b));
}

TEST(Packet, MssFollowsTheMtuAndFamily) {
  EXPECT_EQ(MssForMtu(V4("10.0.0.1"), 1500), 1460);
  EXPECT_EQ(MssForMtu(V4("fd00::1"), 1500), 1440);
  EXPECT_EQ(MssForMtu(V4("fd00::1"), 65535 + 100), 65535);
}

}  // namespace
}  // namespace lib::netstack
