/*
 * Tests the DHCPv4 codec with a hand-built offer, a set of malformed messages and a discovery
 * compared byte for byte. Reply builds a valid header to which a test adds options or a single
 * defect. Round trips compare parsed messages, since packing may lay the same options out
 * differently.
 */
#include "lib/dns/dhcpv4.h"

#include <gtest/gtest.h>

namespace lib::dns {
namespace {

// A reply header for xid 0x01020304 from a server, with `options` after the magic cookie.
std::vector<uint8_t> Reply(std::vector<uint8_t> options) {
  // Starts from zeros, so only the fields with another value are set below.
  std::vector<uint8_t> w(DHCPv4MinSize, 0);
  w[0] = DHCPOpReply;
  w[1] = 1;
  w[2] = 6;
  w[4] = 1, w[5] = 2, w[6] = 3, w[7] = 4;
  // The high byte of the flags, which makes them 0x8000, the broadcast flag.
  w[10] = 0x80;
  w[16] = 10, w[17] = 0, w[18] = 0, w[19] = 7;  // yiaddr
  for (int i = 0; i < 6; ++i) w[28 + i] = static_cast<uint8_t>(0xa0 + i);
  w[236] = 99, w[237] = 130, w[238] = 83, w[239] = 99;
  w.insert(w.end(), options.begin(), options.end());
  return w;
}

TEST(DHCPv4, ParsesAnOffer) {
  // Type OFFER, two servers, pads, a second piece of option 6 (joined), the end, then junk.
  auto wire = Reply({53,  1,   2, 0, 0, 6,  8, 192, 168, 1, 1,   192, 168, 1, 2, 1, 4, 255,
                     255, 255, 0, 6, 5, 10, 0, 0,   1,   9, 255, 6,   4,   1, 1, 1, 1});
  auto m = DHCPv4::Parse(wire);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->op, DHCPOpReply);
  EXPECT_EQ(m->xid, 0x01020304u);
  EXPECT_EQ(m->flags, DHCPv4::kBroadcast);
  EXPECT_EQ(m->yiaddr, (std::array<uint8_t, 4>{10, 0, 0, 7}));
  EXPECT_EQ(m->chaddr[5], 0xa5);
  EXPECT_EQ(m->MessageType(), DHCPOffer);
  using Addr = std::array<uint8_t, 4>;
  // The two pieces of option 6 hold 8 and 5 bytes. Only when joined do these 13 bytes give three
  // addresses and one byte over; the option 6 after the end marker must not add a fourth.
  EXPECT_EQ(m->DNS(), (std::vector<Addr>{{192, 168, 1, 1}, {192, 168, 1, 2}, {10, 0, 0, 1}}))
      << "the partial fourth address is dropped";
  ASSERT_NE(m->Option(DHCPOptionSubnetMask), nullptr);
  EXPECT_EQ(m->Option(DHCPOptionRouter), nullptr);

  // The packed bytes differ from the input, as the pads, the split option and the junk are gone,
  // so the messages are compared instead.
  auto again = DHCPv4::Parse(m->Pack());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
}

TEST(DHCPv4, RefusesMalformedMessages) {
  auto bad_cookie = Reply({});
  bad_cookie[239] = 0;
  auto long_hw = Reply({});
  // One more than chaddr can hold.
  long_hw[2] = 17;
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
  };
  // The last two cases break the option list: one ends right after the code 53, the other
  // announces 8 bytes and has only 4.
  for (const auto& [name, wire] : std::vector<Case>{
           {"short", std::vector<uint8_t>(DHCPv4MinSize - 1, 0)},
           {"cookie", bad_cookie},
           {"hlen", long_hw},
           {"no length", Reply({53})},
           {"past end", Reply({6, 8, 1, 2, 3, 4})},
       }) {
    EXPECT_FALSE(DHCPv4::Parse(wire)) << name;
  }
  // Missing and malformed message types read as 0.
  EXPECT_EQ(DHCPv4::Parse(Reply({}))->MessageType(), 0);
  // The option is present but two bytes long, so it does not count as a type.
  EXPECT_EQ(DHCPv4::Parse(Reply({53, 2, 2, 2}))->MessageType(), 0);
}

TEST(DHCPv4, PacksADiscovery) {
  const uint8_t hw[] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  auto m = NewDiscovery(hw, 0xdeadbeef);
  ASSERT_TRUE(m);
  auto w = m->Pack();
  // The message type takes 3 bytes (code, length, value), the request list 6 (code, length, four
  // codes) and the end marker 1, which makes 250.
  ASSERT_EQ(w.size(), DHCPv4MinSize + 3 + 6 + 1);
  // Covers op, htype, hlen and hops, then xid with its high byte first, secs and flags.
  EXPECT_EQ(std::vector<uint8_t>(w.begin(), w.begin() + 12),
            (std::vector<uint8_t>{1, 1, 6, 0, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0x80, 0}));
  EXPECT_EQ(std::vector<uint8_t>(w.begin() + 28, w.begin() + 34), std::vector<uint8_t>(hw, hw + 6));
  EXPECT_EQ(std::vector<uint8_t>(w.begin() + 236, w.end()),
            (std::vector<uint8_t>{99, 130, 83, 99, 53, 1, 1, 55, 4, 1, 3, 15, 6, 255}));

  // Seventeen bytes are one over the limit, so no message is made.
  EXPECT_FALSE(NewDiscovery(std::vector<uint8_t>(17, 1), 1));

  // An option longer than 255 bytes goes out in pieces and reads back whole.
  std::vector<uint8_t> big(300, 7);
  // Code 15 was so far only named inside the request list, so this adds a new option. It is packed
  // as 255 and 45 bytes, and Parse has to join them.
  m->AddOption(DHCPOptionDomainName, big);
  auto again = DHCPv4::Parse(m->Pack());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->Option(DHCPOptionDomainName), big);
}

}  // namespace
}  // namespace lib::dns
