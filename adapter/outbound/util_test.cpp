/*
 * Pins down the bandwidth parser and the SOCKS5 address encoder by exact values, including the
 * limits where input is refused or saturates.
 */
#include "adapter/outbound/util.h"

#include <gtest/gtest.h>

namespace adapter::outbound {
namespace {

TEST(StringToBpsTest, Texts) {
  struct Case {
    std::string text;
    // Holds bytes per second despite the name: "100 Mbps" is 12,500,000, while "2 MBps" is not
    // divided by 8.
    uint64_t bps;
  } cases[] = {
      {"", 0},
      {"100", 12'500'000},
      {"-5", 0},
      {"100 Mbps", 12'500'000},
      {"2 MBps", 2'000'000},
      {"1 Gbps", 125'000'000},
      {"1.5 Gbps", 0},
      {"800kbps", 0},  // the prefix is upper case only
      {"800Kbps", 100'000},
      {"7Bps", 7},
      {"3 Tbps", 375'000'000'000},
      {"99999999999999 TBps", UINT64_MAX},  // saturates instead of wrapping
      {"fast", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToBps(c.text), c.bps) << c.text;
}

TEST(SerializesSocksAddrTest, Forms) {
  using Bytes = std::vector<uint8_t>;
  constant::Metadata named;
  named.Host = "ab.c";
  named.DstIP = common::IP::V4(1, 2, 3, 4);  // the name wins
  named.DstPort = 443;
  // Type 3, length 4, the name, then port 443 as 1 * 256 + 187.
  EXPECT_EQ(*serializesSocksAddr(named), (Bytes{3, 4, 'a', 'b', '.', 'c', 1, 187}));

  constant::Metadata v4;
  v4.DstIP = common::IP::V4(1, 2, 3, 4);
  v4.DstPort = 80;
  EXPECT_EQ(*serializesSocksAddr(v4), (Bytes{1, 1, 2, 3, 4, 0, 80}));

  // A mapped address keeps its 16 bytes under type 4 and is not shortened to the IPv4 form.
  constant::Metadata mapped;
  mapped.DstIP = *common::IP::Parse("::ffff:1.2.3.4");
  Bytes want = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 0};
  EXPECT_EQ(*serializesSocksAddr(mapped), want);

  constant::Metadata none;
  none.DstPort = 1;
  EXPECT_EQ(*serializesSocksAddr(none), (Bytes{3, 0, 0, 1}));

  // 255 bytes is the most the length byte can express; one more must be refused.
  constant::Metadata longest;
  longest.Host = std::string(255, 'a');
  EXPECT_EQ(serializesSocksAddr(longest)->size(), 1 + 1 + 255 + 2u);
  longest.Host.push_back('a');
  auto refused = serializesSocksAddr(longest);
  ASSERT_FALSE(refused);
  // Is still recognises the sentinel although the error text has the shortened host appended.
  EXPECT_TRUE(refused.error().Is(ErrHostTooLong));
}

}  // namespace
}  // namespace adapter::outbound
