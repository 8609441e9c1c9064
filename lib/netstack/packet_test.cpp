/*
 * Tests the packet codecs without any device or network. Checksums are compared with a known sum
 * and a plain word-by-word loop, and built packets are parsed back in both families. The error
 * cases start from a well-formed packet and edit single bytes, so their indexes follow from the
 * header sizes: the transport header starts at byte 20 over IPv4 and at byte 40 over IPv6.
 */
#include "lib/netstack/packet.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace lib::netstack {
namespace {

using common::IP;

// Takes text of either family, as the IPv6 tests rely on. The result is dereferenced unchecked, so
// s must be a valid address.
IP V4(const char* s) { return *IP::Parse(s); }

TEST(Checksum, MatchesTheWorkedExampleAndOddLengths) {
  // RFC 1071's example: the folded sum of these bytes is 0xddf2.
  std::vector<uint8_t> b{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The four words add up to 0x2ddf0; folding the carry gives 0xddf0 + 2 = 0xddf2. Eight bytes go
  // through the wide loop alone, while the single byte below reaches only the tail.
  EXPECT_EQ(SumBytes(b), 0xddf2u);
  EXPECT_EQ(FoldChecksum(SumBytes(b)), static_cast<uint16_t>(~0xddf2));
  std::vector<uint8_t> odd{0x01};
  EXPECT_EQ(SumBytes(odd), 0x0100u);  // the last byte is padded with zero
}

TEST(Checksum, WideSumMatchesTheWordByWordSum) {
  std::mt19937 rng(5);
  std::vector<uint8_t> b(200);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  // Lengths 0 to 200 pair the eight-byte loop with each possible tail of 0 to 7 bytes, odd ones
  // included.
  for (size_t len = 0; len <= b.size(); ++len) {
    uint64_t ref = 0xabcd;  // a running sum carried in
    for (size_t i = 0; i < len; i += 2) ref += uint32_t{b[i]} << 8 | (i + 1 < len ? b[i + 1] : 0);
    while (ref >> 16) ref = (ref & 0xffff) + (ref >> 16);
    EXPECT_EQ(FoldChecksum(SumBytes({b.data(), len}, 0xabcd)), FoldChecksum(static_cast<uint32_t>(ref)))
        << len;
  }
}

TEST(Packet, RoundTripsEachTransportInBothFamilies) {
  const std::string body = "payload";
  std::span<const uint8_t> pl(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  for (auto [s, d] : {std::pair{"10.0.0.1", "192.0.2.7"}, std::pair{"fd00::1", "2001:db8::9"}}) {
    IP src = V4(s), dst = V4(d);
    // The sequence number has its top bits set, so a byte lost or sign-extended on the way would
    // show. The last braces set mss, window scale and SACK permission.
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

    // BuildIcmp picks the protocol from the source family, so the echo type has to be chosen to
    // match.
    uint8_t echo = src.Is4() ? kIcmpEchoRequest : kIcmp6EchoRequest;
    auto icmp = BuildIcmp(src, dst, {echo, 0, 0x00010002}, pl);
    auto i = Parse(icmp);
    ASSERT_TRUE(i) << i.error().Text();
    ASSERT_TRUE(i->icmp);
    EXPECT_EQ(i->icmp->type, echo);
    EXPECT_EQ(i->icmp->rest, 0x00010002u);
  }
}

TEST(Packet, SackBlocksRoundTrip) {
  TcpHeader h{1, 2, 3, 4, kTcpAck, 100, {}};
  // The second block runs through the wrap of the sequence space; the codec must carry its edges
  // unchanged, without ordering them.
  h.options.sack = {SackBlock{10, 20}, SackBlock{0xfffffff0, 5}, SackBlock{30, 40}, SackBlock{50, 60}};
  for (uint8_t n : {1, 4}) {
    h.options.sack_blocks = n;
    auto b = BuildTcp(V4("10.0.0.1"), V4("10.0.0.2"), h, {});
    // IP header, TCP header, then 4 bytes of NOPs, kind and length before the blocks: 52 bytes for
    // one block, 76 for four.
    EXPECT_EQ(b.size(), 20u + 20 + 4 + 8 * n);
    auto p = Parse(b);
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_EQ(p->tcp->options.sack_blocks, n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(p->tcp->options.sack[i].left, h.options.sack[i].left);
      EXPECT_EQ(p->tcp->options.sack[i].right, h.options.sack[i].right);
    }
  }
  // Beside the SYN options only three blocks fit in 40 bytes.
  h.options.mss = 1460;
  h.options.window_scale = 7;
  h.options.sack_permitted = true;
  // The built packet is a temporary, gone after this statement, so only header values, which Parse
  // copies, may be read below and not the payload.
  auto p = Parse(BuildTcp(V4("10.0.0.1"), V4("10.0.0.2"), h, {}));
  ASSERT_TRUE(p);
  // The three SYN options take 12 bytes, leaving (40 - 12 - 4) / 8 = 3 blocks of the four asked
  // for.
  EXPECT_EQ(p->tcp->options.sack_blocks, 3);
  EXPECT_EQ(p->tcp->options.mss, 1460);
}

TEST(Packet, SkipsIPv6ExtensionHeaders) {
  auto inner = BuildUdp(V4("fd00::1"), V4("fd00::2"), {1, 2}, {});
  // Insert a hop-by-hop header (8 bytes, next header UDP) after the fixed header.
  std::vector<uint8_t> pkt(inner.begin(), inner.begin() + 40);
  // The fixed header now announces the hop-by-hop header, and the payload length grows from 8 to
  // 16 to cover it. The UDP checksum stays valid, because its pseudo-header uses the UDP length
  // and protocol, not those of the fixed header.
  pkt[6] = 0;
  pkt[5] += 8;
  // The second byte, 0, means a length of (0 + 1) * 8 = 8 bytes; the first names UDP as what
  // follows.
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

// Edits a byte of an IPv4 TCP packet and mends the checksum, so that only the edit is wrong.
void SetTcpByte(std::vector<uint8_t>& b, size_t at, uint8_t v) {
  b[at] = v;
  // The TCP checksum lies at 20 + 16 = 36 and must be zero while the sum is taken. The addresses
  // below are fixed, so this suits only packets between those two.
  b[36] = b[37] = 0;
  std::span<const uint8_t> seg(b.data() + 20, b.size() - 20);
  uint16_t sum =
      FoldChecksum(SumBytes(seg, PseudoHeaderSum(V4("10.0.0.1"), V4("10.0.0.2"), kProtoTCP, seg.size())));
  b[36] = static_cast<uint8_t>(sum >> 8);
  b[37] = static_cast<uint8_t>(sum);
}

TEST(Packet, MalformedPacketsAreErrors) {
  auto tcp4 = BuildTcp(V4("10.0.0.1"), V4("10.0.0.2"), {1, 2, 3, 4, kTcpAck, 100, {}}, {});
  TcpHeader with_sack{1, 2, 3, 4, kTcpAck, 100, {}};
  // The block itself stays 0 to 0; the cases need only its option, whose length byte lands at 20 +
  // 20 + 3 = 43, after two NOPs and the kind.
  with_sack.options.sack_blocks = 1;
  auto sack4 = BuildTcp(V4("10.0.0.1"), V4("10.0.0.2"), with_sack, {});
  auto udp4 = BuildUdp(V4("10.0.0.1"), V4("10.0.0.2"), {1, 2}, {});
  auto udp6 = BuildUdp(V4("fd00::1"), V4("fd00::2"), {1, 2}, {});
  using Edit = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    const char* name;
    // Points at a packet declared above, which the loop copies before editing, so no case sees
    // another's changes.
    const std::vector<uint8_t>* base;
    Edit edit;
  } cases[] = {
      {"empty", &tcp4, [](auto& b) { b.clear(); }},
      {"version 5", &tcp4, [](auto& b) { b[0] = 0x55; }},
      {"short IPv4 header", &tcp4, [](auto& b) { b.resize(19); }},
      {"IHL below 5", &tcp4, [](auto& b) { b[0] = 0x44; }},
      {"IHL past the end", &tcp4,
       [](auto& b) {
         // An IHL of 15 claims 60 header bytes, while the packet has 40.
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
      {"SACK option of no whole block", &sack4, [&](auto& b) { SetTcpByte(b, 43, 9); }},
      {"SACK option without a block", &sack4, [&](auto& b) { SetTcpByte(b, 43, 2); }},
      {"UDP length past the end", &udp4, [](auto& b) { b[25] = 9; }},
      {"UDP length below 8", &udp4, [](auto& b) { b[25] = 7; }},
      {"bad UDP checksum", &udp4, [](auto& b) { b[20] ^= 1; }},
      {"zero UDP checksum over IPv6", &udp6, [](auto& b) { b[46] = b[47] = 0; }},
      {"IPv6 payload length past the end", &udp6, [](auto& b) { b[5] += 1; }},
      {"truncated IPv6 extension header", &udp6, [](auto& b) { b[6] = 0; }},
      {"IPv6 fragment", &udp6, [](auto& b) { b[6] = 44; }},
  };
  // A control for the two SACK cases: rewriting the right length through the same helper must
  // still parse, so the helper's checksum is not what makes them fail.
  auto mended = sack4;
  SetTcpByte(mended, 43, 10);  // the length it had
  EXPECT_TRUE(Parse(mended));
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
  // The UDP checksum is at 20 + 6 = 26. The IPv4 header checksum does not cover it and stays
  // valid.
  b[26] = b[27] = 0;
  EXPECT_TRUE(Parse(b));
}

TEST(Packet, MssFollowsTheMtuAndFamily) {
  EXPECT_EQ(MssForMtu(V4("10.0.0.1"), 1500), 1460);
  EXPECT_EQ(MssForMtu(V4("fd00::1"), 1500), 1440);
  // 65635 - 60 is 65575, more than the 16-bit result holds, so it is capped.
  EXPECT_EQ(MssForMtu(V4("fd00::1"), 65535 + 100), 65535);
}

}  // namespace
}  // namespace lib::netstack
