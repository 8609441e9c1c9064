/*
 * Checks the address and datagram codecs against exact bytes, exact error texts and truncated
 * input. The round trips cut a valid encoding at each shorter length and expect "need more" rather
 * than an error, then decode it whole and compare the text and the bytes consumed. The refusal
 * cases sit right at the limits, one step inside and one step outside.
 */
#include "transport/sudoku/address.h"

#include <gtest/gtest.h>

namespace transport::sudoku {
namespace {

TEST(SudokuAddress, RoundTrip) {
  struct Case {
    std::string in, out;
    std::vector<uint8_t> head;  // the first bytes of the encoding
  };
  // Two inputs come back changed: the mapped IPv6 address as plain IPv4, and the link-local one
  // without its zone. Port 443 is 1, 187 because 1 * 256 + 187 = 443.
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80", {1, 1, 2, 3, 4, 0, 80}},
      {"[::ffff:1.2.3.4]:443", "1.2.3.4:443", {1, 1, 2, 3, 4, 1, 187}},
      {"[2001:db8::1]:53", "[2001:db8::1]:53", {4, 0x20, 0x01}},
      {"[fe80::1%eth0]:1", "[fe80::1]:1", {4, 0xfe, 0x80}},
      {"example.com:8080", "example.com:8080", {3, 11, 'e'}},
      {":0", ":0", {3, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto enc = EncodeAddress(c.in);
    ASSERT_TRUE(enc) << c.in;
    // Must stop the test on failure, as std::equal below reads head.size() bytes from `enc`.
    ASSERT_GE(enc->size(), c.head.size());
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), enc->begin())) << c.in;
    for (size_t cut = 0; cut < enc->size(); ++cut) {
      auto partial = DecodeAddress(std::span(*enc).first(cut));
      ASSERT_TRUE(partial);
      ASSERT_FALSE(*partial) << c.in << " cut " << cut;
    }
    auto dec = DecodeAddress(*enc);
    ASSERT_TRUE(dec && *dec) << c.in;
    EXPECT_EQ((*dec)->first, c.out);
    EXPECT_EQ((*dec)->second, enc->size());
  }
}

// "hhh...h:1" with a host of n bytes.
std::string LongHost(size_t n) {
  std::string s(n, 'h');
  s.push_back(':');
  s.push_back('1');
  return s;
}

TEST(SudokuAddress, Refused) {
  EXPECT_TRUE(EncodeAddress(LongHost(255)));
  auto long_name = EncodeAddress(LongHost(256));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().Text(), "domain too long");
  // In order: no port, a port one past the range, a port that is no number, and an unclosed
  // bracket.
  for (const char* bad : {"example.com", "example.com:65536", "example.com:x", "[::1:80"}) {
    EXPECT_FALSE(EncodeAddress(bad)) << bad;
  }
  const std::vector<uint8_t> unknown = {2, 1, 2};
  auto r = DecodeAddress(unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unknown address type: 2");
}

TEST(SudokuDatagram, RoundTripAndLimits) {
  const std::vector<uint8_t> payload = {1, 2, 3};
  auto d = EncodeDatagram("8.8.8.8:53", payload);
  ASSERT_TRUE(d);
  // Four header bytes, seven of address (type, four IPv4 bytes, port) and three of payload.
  EXPECT_EQ(d->size(), 4u + 7u + 3u);
  // The extra byte belongs to no datagram. The cuts therefore stop at 13, one short of the 14-byte
  // datagram, and the decoder must report 14 used out of 15.
  d->push_back(0xFF);
  for (size_t cut = 0; cut + 1 < d->size(); ++cut) {
    auto partial = DecodeDatagram(std::span(*d).first(cut));
    ASSERT_TRUE(partial);
    ASSERT_FALSE(*partial) << cut;
  }
  auto got = DecodeDatagram(*d);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->first.address, "8.8.8.8:53");
  EXPECT_EQ((*got)->first.payload, payload);
  EXPECT_EQ((*got)->second, d->size() - 1);

  EXPECT_TRUE(EncodeDatagram("h:1", std::vector<uint8_t>(65535)));
  auto big = EncodeDatagram("h:1", std::vector<uint8_t>(65536));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "payload too large: 65536");
  auto bad_addr = EncodeDatagram(LongHost(300), payload);
  ASSERT_FALSE(bad_addr);
  EXPECT_EQ(bad_addr.error().Text(), "encode address: domain too long");

  const std::vector<uint8_t> zero = {0, 0, 0, 1, 9};
  EXPECT_EQ(DecodeDatagram(zero).error().Text(), "invalid address length: 0");
  // The declared two address bytes are present, so decoding reaches type 7 and fails there instead
  // of asking for more.
  const std::vector<uint8_t> wrong = {0, 2, 0, 0, 7, 7};
  EXPECT_EQ(DecodeDatagram(wrong).error().Text(), "decode address: unknown address type: 7");
}

}  // namespace
}  // namespace transport::sudoku
