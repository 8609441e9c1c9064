// Reed-Solomon and the FEC datagram layer: every loss pattern the parity count allows is repaired,
// and malformed datagrams are refused.
#include "transport/kcp/fec.h"

#include <gtest/gtest.h>

#include <random>

namespace transport::kcp {
namespace {

std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::mt19937 r(seed);
  std::vector<uint8_t> v(n);
  for (auto& c : v) c = static_cast<uint8_t>(r());
  return v;
}

TEST(ReedSolomon, RebuildsAnyLossUpToTheParityCount) {
  struct Case {
    int data, parity;
    std::vector<int> lost;
  } cases[] = {
      {10, 3, {0}}, {10, 3, {0, 5, 9}}, {10, 3, {9, 10, 11}},
      {1, 1, {0}},  {4, 2, {1, 3}},     {20, 10, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}},
  };
  for (const auto& c : cases) {
    auto rs = ReedSolomon::New(c.data, c.parity);
    ASSERT_TRUE(rs.has_value());
    const int total = c.data + c.parity;
    std::vector<std::vector<uint8_t>> shards;
    for (int i = 0; i < total; ++i) shards.push_back(i < c.data ? Bytes(64, i) : std::vector<uint8_t>(64));
    const auto original = shards;
    std::vector<std::span<const uint8_t>> data(shards.begin(), shards.begin() + c.data);
    std::vector<std::span<uint8_t>> parity(shards.begin() + c.data, shards.end());
    rs->Encode(data, parity);
    bool present[256];
    for (int i = 0; i < total; ++i) present[i] = true;
    for (int i : c.lost) {
      present[i] = false;
      std::fill(shards[i].begin(), shards[i].end(), 0xaa);
    }
    std::vector<std::span<uint8_t>> all(shards.begin(), shards.end());
    ASSERT_TRUE(rs->Reconstruct(all, std::span<const bool>(present, total)).has_value());
    for (int i = 0; i < c.data; ++i)
      EXPECT_EQ(shards[i], original[i]) << c.data << "+" << c.parity << " shard " << i;
  }
}

TEST(ReedSolomon, RefusesBadShapes) {
  EXPECT_FALSE(ReedSolomon::New(0, 3).has_value());
  EXPECT_FALSE(ReedSolomon::New(10, 0).has_value());
  EXPECT_FALSE(ReedSolomon::New(200, 57).has_value());
  auto rs = ReedSolomon::New(3, 1);
  std::vector<std::vector<uint8_t>> shards(4, std::vector<uint8_t>(8));
  std::vector<std::span<uint8_t>> all(shards.begin(), shards.end());
  const bool two_lost[] = {false, false, true, true};
  EXPECT_FALSE(rs->Reconstruct(all, two_lost).has_value());
}

TEST(Fec, LostDataPacketsComeBackFromParity) {
  auto enc = FecEncoder::New(10, 3);
  auto dec = FecDecoder::New(10, 3);
  ASSERT_TRUE(enc.has_value() && dec.has_value());
  std::vector<std::vector<uint8_t>> sent, got;
  std::vector<std::vector<uint8_t>> wire;
  for (int i = 0; i < 30; ++i) {
    sent.push_back(Bytes(10 + 37 * static_cast<size_t>(i), i));
    for (auto& p : enc->Encode(sent.back(), 20))
      wire.push_back(std::vector<uint8_t>(p.begin() + 20, p.end()));
  }
  ASSERT_EQ(wire.size(), 39u);
  // Group 0 loses three data packets, group 1 one data and two parity, group 2 nothing.
  for (size_t i = 0; i < wire.size(); ++i) {
    if (i == 0 || i == 4 || i == 9 || i == 13 || i == 23 || i == 24) continue;
    ASSERT_TRUE(dec->Decode(wire[i], got).has_value());
  }
  // A repeated packet changes nothing.
  ASSERT_TRUE(dec->Decode(wire[1], got).has_value());
  std::sort(got.begin(), got.end());
  got.erase(std::unique(got.begin(), got.end()), got.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(got, sent);
}

TEST(Fec, MalformedPacketsAreRefused) {
  auto dec = FecDecoder::New(10, 3);
  std::vector<std::vector<uint8_t>> out;
  const std::vector<std::vector<uint8_t>> bad = {
      {},                              // empty
      {0, 0, 0, 0, 0xf1},              // short header
      {0, 0, 0, 0, 0xf3, 0, 2, 0},     // unknown type
      {0, 0, 0, 0, 0xf1, 0, 1, 0},     // size below its own field
      {0, 0, 0, 0, 0xf1, 0, 9, 0, 1},  // size past the end
      {0, 0, 0, 0, 0xf1, 0},           // no size field
      {1, 0, 0, 0, 0xf2, 0, 1, 2, 3},  // parity type at a data index
  };
  for (const auto& b : bad) {
    auto r = dec->Decode(b, out);
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(b);
    EXPECT_TRUE(r.error().Is(ErrBadFecPacket));
  }
  EXPECT_TRUE(out.empty());
  // A data packet at a parity index (a peer with other shard counts) is delivered all the same.
  ASSERT_TRUE(dec->Decode(std::vector<uint8_t>{10, 0, 0, 0, 0xf1, 0, 4, 0, 7, 8}, out));
  EXPECT_EQ(out, (std::vector<std::vector<uint8_t>>{{7, 8}}));
}

}  // namespace
}  // namespace transport::kcp
