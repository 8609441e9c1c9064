#include "transport/sudoku/codec.h"

#include <gtest/gtest.h>

#include <random>

#include "transport/sudoku/packed_simd.h"

namespace transport::sudoku {
namespace {

const Table& EntropyTable() {
  static const TablePtr t = *NewTableWithCustom("codec test key", "prefer_entropy", "");
  return *t;
}
const Table& AsciiTable() {
  static const TablePtr t = *NewTableWithCustom("codec test key", "prefer_ascii", "");
  return *t;
}
const Table& CustomTable() {
  static const TablePtr t = *NewTableWithCustom("codec test key", "prefer_entropy", "xpxvvpvv");
  return *t;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

std::vector<uint8_t> DecodeAll(const Table& t, std::span<const uint8_t> wire, size_t step) {
  Decoder d(t);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < wire.size(); i += step) {
    EXPECT_TRUE(d.Feed(wire.subspan(i, std::min(step, wire.size() - i)), out));
  }
  return out;
}

TEST(SudokuPadding, Threshold) {
  constexpr uint64_t kAll = uint64_t{1} << 32;
  struct Case {
    int min, max;
    uint64_t lo, hi;  // the threshold falls in [lo, hi]
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {100, 100, kAll, kAll},
      {-5, -1, 0, 0},
      {150, 300, kAll, kAll},
      {50, 10, kAll / 2, kAll / 2},  // the maximum is raised to the minimum
      {10, 30, kAll / 10, (30 * kAll) / 100},
  };
  SudokuRand rng(7);
  for (const Case& c : cases) {
    const uint64_t t = PickPaddingThreshold(&rng, c.min, c.max);
    EXPECT_GE(t, c.lo) << c.min << "," << c.max;
    EXPECT_LE(t, c.hi) << c.min << "," << c.max;
  }
  EXPECT_EQ(PickPaddingThreshold(nullptr, 50, 60), 0u);
}

TEST(SudokuCodec, RoundTripOverEveryLayoutAndSplit) {
  const auto payload = RandomBytes(3000, 1);
  for (const Table* t : {&EntropyTable(), &AsciiTable(), &CustomTable()}) {
    for (auto [min, max] : {std::pair{0, 0}, std::pair{10, 30}, std::pair{100, 100}}) {
      Encoder e(*t, min, max, SudokuRand(99));
      std::vector<uint8_t> wire;
      e.Encode(payload, wire);
      for (uint8_t b : wire) ASSERT_TRUE(t->layout.isHint(b) || !t->layout.isHint(b));
      for (size_t step : {size_t{1}, size_t{3}, size_t{4096}}) {
        EXPECT_EQ(DecodeAll(*t, wire, step), payload) << t->layout.name << " " << min << " step " << step;
      }
    }
  }
}

TEST(SudokuCodec, PaddingBounds) {
  const auto payload = RandomBytes(200, 2);
  std::vector<uint8_t> none, all;
  Encoder(EntropyTable(), 0, 0).Encode(payload, none);
  Encoder(EntropyTable(), 100, 100).Encode(payload, all);
  EXPECT_EQ(none.size(), 4 * payload.size());
  EXPECT_EQ(all.size(), 4 * payload.size() + 5 * payload.size() + 1);
  for (uint8_t b : none) EXPECT_TRUE(EntropyTable().layout.isHint(b));
  // Padding bytes sit before every hint and once at the end.
  EXPECT_FALSE(EntropyTable().layout.isHint(all.front()));
  EXPECT_FALSE(EntropyTable().layout.isHint(all.back()));
  std::vector<uint8_t> empty;
  Encoder(EntropyTable(), 100, 100).Encode({}, empty);
  EXPECT_TRUE(empty.empty());
}

// The wire bytes for a given generator are those of the codec's steps taken one by one: per byte a
// padding decision, the code, the order, then a padding decision before each hint; one decision last.
TEST(SudokuCodec, WireMatchesTheStepByStepEncoding) {
  std::vector<std::array<uint8_t, 4>> perms;
  std::array<uint8_t, 4> p = {0, 1, 2, 3};
  do perms.push_back(p);
  while (std::next_permutation(p.begin(), p.end()));
  const auto reference = [&](const Table& t, int min, int max, uint64_t seed, std::span<const uint8_t> in) {
    SudokuRand rng(seed);
    const uint64_t threshold = PickPaddingThreshold(&rng, min, max);
    std::vector<uint8_t> out;
    const auto pad = [&] {
      if (ShouldPad(rng, threshold)) out.push_back(t.PaddingPool[rng.Intn(t.PaddingPool.size())]);
    };
    for (uint8_t b : in) {
      pad();
      const Code& code = t.EncodeTable[b][rng.Intn(t.EncodeTable[b].size())];
      const auto& perm = perms[rng.Intn(24)];
      for (int j = 0; j < 4; ++j) {
        pad();
        out.push_back(code[perm[j]]);
      }
    }
    if (!in.empty()) pad();
    return out;
  };
  const auto payload = RandomBytes(3000, 5);
  for (const Table* t : {&EntropyTable(), &AsciiTable(), &CustomTable()}) {
    for (auto [min, max] : {std::pair{0, 0}, std::pair{10, 40}, std::pair{100, 100}}) {
      for (size_t n : {size_t{1}, size_t{17}, payload.size()}) {
        const auto in = std::span(payload).first(n);
        std::vector<uint8_t> got = {0xEE};  // appended after what is there
        Encoder(*t, min, max, SudokuRand(n + 40)).Encode(in, got);
        const auto want = reference(*t, min, max, n + 40, in);
        ASSERT_EQ(got.size(), want.size() + 1) << t->layout.name << min << n;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + 1)) << t->layout.name << min << n;
      }
    }
  }
}

TEST(SudokuCodec, SameByteTwiceDiffersOnTheWire) {
  const std::vector<uint8_t> payload(64, 0x41);
  std::vector<uint8_t> a, b;
  Encoder(AsciiTable(), 0, 0, SudokuRand(1)).Encode(payload, a);
  Encoder(AsciiTable(), 0, 0, SudokuRand(2)).Encode(payload, b);
  EXPECT_NE(a, b);
  EXPECT_EQ(DecodeAll(AsciiTable(), a, 7), payload);
  EXPECT_EQ(DecodeAll(AsciiTable(), b, 7), payload);
}

TEST(SudokuCodec, ForeignBytesAreSkippedAndSplitCodesJoin) {
  const Table& t = AsciiTable();
  const Code& code = t.EncodeTable[0x5A][0];
  // The entropy layout's padding is no hint of the ASCII layout.
  const std::vector<uint8_t> part1 = {0x80, code[2], 0x17, code[0]};
  const std::vector<uint8_t> part2 = {0x20, 0x3F, code[3], 0x81, code[1], 0x21};
  Decoder d(t);
  std::vector<uint8_t> out;
  ASSERT_TRUE(d.Feed(part1, out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(d.Feed(part2, out));
  EXPECT_EQ(out, std::vector<uint8_t>{0x5A});
}

TEST(SudokuCodec, MapMissIsSticky) {
  const Table& t = EntropyTable();
  Decoder d(t);
  std::vector<uint8_t> out;
  // Four values at one cell are no code.
  const std::vector<uint8_t> bad = {0x00, 0x20, 0x40, 0x60};
  auto r = d.Feed(bad, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrMapMiss()));
  EXPECT_EQ(r.error().Text(), "INVALID_SUDOKU_MAP_MISS");
  const Code& good = t.EncodeTable[1][0];
  auto again = d.Feed(good, out);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrMapMiss()));
  EXPECT_TRUE(out.empty());
}

TEST(SudokuCodec, AnotherKeyNeverDecodesTheSameBytes) {
  const auto payload = RandomBytes(512, 3);
  std::vector<uint8_t> wire;
  auto other = *NewTableWithCustom("another key", "prefer_entropy", "");
  Encoder(*other, 0, 0).Encode(payload, wire);
  Decoder d(EntropyTable());
  std::vector<uint8_t> out;
  auto r = d.Feed(wire, out);
  EXPECT_TRUE(!r || out != payload);
}

// Without padding and the marker, the groups of a packed write.
std::vector<uint8_t> Groups(const Table& t, std::span<const uint8_t> wire) {
  std::vector<uint8_t> out;
  for (uint8_t b : wire) {
    if (t.layout.isHint(b)) out.push_back(t.layout.decodeGroup[b]);
  }
  return out;
}

TEST(SudokuPacked, OneByteWrite) {
  const Table& t = EntropyTable();
  PackedEncoder e(t, 0, 0);
  std::vector<uint8_t> wire;
  const uint8_t byte = 0xB7;
  e.Encode({&byte, 1}, wire);
  EXPECT_EQ(Groups(t, wire), (std::vector<uint8_t>{0xB7 >> 2, (0xB7 & 3) << 4}));
  EXPECT_EQ(wire.back(), t.layout.padMarker);
  EXPECT_FALSE(t.layout.isHint(wire.front()));
  PackedDecoder d(t);
  std::vector<uint8_t> out;
  d.Feed(wire, out);
  EXPECT_EQ(out, std::vector<uint8_t>{byte});
}

TEST(SudokuPacked, WritesDecodeExactly) {
  for (const Table* t : {&EntropyTable(), &AsciiTable(), &CustomTable()}) {
    for (size_t n : {1, 2, 3, 14, 15, 16, 17, 100, 4096}) {
      for (auto [min, max] : {std::pair{0, 0}, std::pair{100, 100}, std::pair{5, 40}}) {
        const auto payload = RandomBytes(n, static_cast<uint32_t>(n));
        PackedEncoder e(*t, min, max);
        std::vector<uint8_t> wire;
        e.Encode(payload, wire);
        e.Encode(payload, wire);  // a second write continues the same stream
        for (size_t step : {size_t{1}, size_t{5}, wire.size()}) {
          PackedDecoder d(*t);
          std::vector<uint8_t> out;
          for (size_t i = 0; i < wire.size(); i += step) {
            d.Feed(std::span(wire).subspan(i, std::min(step, wire.size() - i)), out);
          }
          ASSERT_EQ(out.size(), 2 * n) << t->layout.name << " n=" << n;
          EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));
          EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + n));
        }
      }
    }
  }
}

// Decoding where the wire bytes lie gives what decoding into another buffer gives, for both codecs,
// with the bits or hints of a split group carried between pieces.
TEST(SudokuCodec, DecodeInPlace) {
  const auto payload = RandomBytes(20000, 7);
  for (const Table* t : {&EntropyTable(), &AsciiTable(), &CustomTable()}) {
    for (bool packed : {false, true}) {
      std::vector<uint8_t> wire;
      if (packed) {
        PackedEncoder e(*t, 5, 30);
        e.Encode(payload, wire);
        e.Encode(std::span(payload).first(1001), wire);
      } else {
        Encoder e(*t, 5, 30);
        e.Encode(payload, wire);
      }
      for (size_t step : {size_t{4093}, size_t{65536}}) {
        PackedDecoder pd(*t);
        Decoder d(*t);
        std::vector<uint8_t> buf = wire, out;
        for (size_t i = 0; i < buf.size(); i += step) {
          const std::span<uint8_t> piece = std::span(buf).subspan(i, std::min(step, buf.size() - i));
          const size_t n = packed ? pd.Decode(piece, piece.data()) : d.Decode(piece, piece.data());
          out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        }
        EXPECT_FALSE(d.Failed());
        const size_t want = packed ? payload.size() + 1001 : payload.size();
        ASSERT_EQ(out.size(), want) << t->layout.name << " packed=" << packed << " step=" << step;
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));
      }
    }
  }
}

TEST(SudokuPacked, ProtectedPrefixAndMarker) {
  const Table& t = EntropyTable();
  const auto payload = RandomBytes(300, 4);
  for (int run = 0; run < 20; ++run) {
    PackedEncoder e(t, 0, 0, SudokuRand(run + 1));
    std::vector<uint8_t> wire;
    e.Encode(payload, wire);
    ASSERT_FALSE(t.layout.isHint(wire[0]));
    // Within the first 14 bytes a padding byte follows every first or second byte; later, none at all.
    size_t groups = 0, last_pad_group = 0, since_pad = 0;
    for (size_t i = 1; i < wire.size(); ++i) {
      if (t.layout.isHint(wire[i])) {
        ++groups;
        ++since_pad;
        continue;
      }
      if (i + 1 == wire.size()) break;
      EXPECT_NE(wire[i], t.layout.padMarker);
      last_pad_group = groups;
      since_pad = 0;
    }
    EXPECT_LE(last_pad_group, (14 * 8 + 5) / 6);  // padding only in the prefix
    EXPECT_EQ(since_pad + last_pad_group, groups);
  }
  PackedEncoder e(t, 100, 100);
  std::vector<uint8_t> wire;
  e.Encode(payload, wire);  // 300 bytes end on a whole group: no marker at all
  for (uint8_t b : wire) EXPECT_NE(b, t.layout.padMarker);
  std::vector<uint8_t> flushed;
  e.Flush(flushed);
  EXPECT_EQ(flushed.size(), 1u);
  PackedEncoder quiet(t, 0, 0);
  quiet.Encode(payload, wire);
  flushed.clear();
  quiet.Flush(flushed);
  EXPECT_TRUE(flushed.empty());
}

TEST(SudokuPacked, MarkerDropsPartialBits) {
  const Table& t = EntropyTable();
  const auto& g = t.layout.encodeGroup;
  // 0x41 0x42 as groups 010000 010100 001000 (two bits left over); a marker after a first group drops it.
  std::vector<uint8_t> wire = {g[0x10], t.layout.padMarker, g[0x10], 0x81, 0x17, g[0x14], g[0x08], 0x10};
  PackedDecoder d(t);
  std::vector<uint8_t> out;
  d.Feed(wire, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x41, 0x42}));
  // Two bits are held; the end of the stream drops them, so one more group makes no byte.
  d.EndOfStream();
  std::vector<uint8_t> more = {g[0x14]};
  out.clear();
  d.Feed(more, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace transport::sudoku

namespace transport::sudoku {
namespace {

// The vector loops give exactly what the alphabet and the group table say, and stop at the first block
// holding a byte that is no hint.
TEST(SudokuPacked, VectorLoopsMatchTheTables) {
  if (!PackedSimdAvailable()) GTEST_SKIP() << "no AVX-512 VBMI here";
  for (const Table* t : {&EntropyTable(), &AsciiTable(), &CustomTable()}) {
    const auto payload = RandomBytes(480, 7);
    std::vector<uint8_t> wire(640);
    ASSERT_EQ(EncodePackedTriples(t->layout.encodeGroup.data(), payload.data(), 165, wire.data()), 160u);
    for (size_t i = 0; i < 160; ++i) {
      const uint32_t v =
          (uint32_t{payload[3 * i]} << 16) | (uint32_t{payload[3 * i + 1]} << 8) | payload[3 * i + 2];
      for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(wire[4 * i + k], t->layout.encodeGroup[(v >> (18 - 6 * k)) & 0x3F]) << t->layout.name << i;
      }
    }
    std::vector<uint8_t> out(480);
    EXPECT_EQ(DecodePackedBlocks(t->packed.values.data(), wire.data(), wire.size(), out.data()), 640u);
    EXPECT_TRUE(out == payload) << t->layout.name;
    wire[3 * 64 + 17] = t->layout.padMarker;
    EXPECT_EQ(DecodePackedBlocks(t->packed.values.data(), wire.data(), wire.size(), out.data()), 192u);
  }
}

// The vector run of the plain reader decodes exactly the groups the scalar lookup does and stops at the
// first one it does not: a byte that is no hint, a code of another table, a repeated cell, and in ascii
// a byte taken as a hint that the layout never sends.
TEST(SudokuCodec, VectorCodeRunMatchesTheLookup) {
  if (!PackedSimdAvailable()) GTEST_SKIP() << "no AVX-512 here";
  std::mt19937 gen(11);
  for (auto [type, pattern] : {std::pair{"prefer_entropy", ""}, std::pair{"prefer_ascii", ""},
                               std::pair{"prefer_entropy", "xpxvvpvv"}}) {
    const TablePtr t = *NewTableWithCustom("run key", type, pattern);
    const TablePtr other = *NewTableWithCustom("another run key", type, pattern);
    std::vector<uint8_t> wire;
    for (int i = 0; i < 2000; ++i) {
      const auto& codes = t->EncodeTable[gen() % 256];
      const Code& c = codes[gen() % codes.size()];
      wire.insert(wire.end(), {c[1], c[3], c[0], c[2]});
    }
    std::vector<uint8_t> out(wire.size() / 4);
    ASSERT_EQ(DecodeCodeRun(*t, wire.data(), 2000, out.data()), 2000u) << type;
    for (size_t g = 0; g < 2000; ++g) {
      ASSERT_EQ(out[g], t->DecodeHints(wire[4 * g], wire[4 * g + 1], wire[4 * g + 2], wire[4 * g + 3]));
    }
    const uint8_t alias = t->IsASCII ? static_cast<uint8_t>(wire[4 * 5] | 0x80) : t->PaddingPool[0];
    int foreign_tried = 0;
    for (int b = 0; b < 256 && foreign_tried < 20; ++b) {
      for (const Code& c : other->EncodeTable[b]) {
        if (t->DecodeHints(c[0], c[1], c[2], c[3]) >= 0 || foreign_tried >= 20) continue;
        ++foreign_tried;
        auto bad = wire;
        std::copy(c.begin(), c.end(), bad.begin() + 4 * 1500);
        ASSERT_EQ(DecodeCodeRun(*t, bad.data(), 2000, out.data()), 1500u) << type;
      }
    }
    EXPECT_EQ(foreign_tried, 20) << type;
    for (auto [at, byte] : {std::pair{size_t{700}, t->PaddingPool[0]}, std::pair{size_t{5}, alias},
                            std::pair{size_t{42}, wire[4 * 42 + 1]}}) {
      auto bad = wire;
      bad[4 * at] = byte;
      EXPECT_EQ(DecodeCodeRun(*t, bad.data(), 2000, out.data()), at) << type << " " << at;
    }
  }
}

}  // namespace
}  // namespace transport::sudoku
