/*
 * Checks the record layer from both ends: sizes on the wire, order, epoch changes, damage and key
 * changes. Make gives a sender and a receiver with the same key, and the tests carry bytes between
 * them by hand, so they can reorder, cut or alter records on the way. Tests written with TEST_P
 * run once per cipher, and those at the end cover method names and "none". Start positions are
 * random, so a test reads them from the sender or fixes them with SetPosition.
 */
#include "transport/sudoku/record.h"

#include <gtest/gtest.h>

#include <random>

namespace transport::sudoku {
namespace {

// 32 bytes is the shortest key allowed; the other is longer to show that more is accepted.
const std::vector<uint8_t> kKeyA(32, 0xA1);
const std::vector<uint8_t> kKeyB(40, 0xB2);

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // i * 7 alone repeats every 256 bytes. Adding i >> 8 makes neighbouring blocks differ, so a
  // swapped or repeated piece shows up.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return v;
}

struct Pair {
  RecordSender tx;
  RecordReceiver rx;
};
Pair Make(std::string_view method) {
  return {*RecordSender::Create(method, kKeyA), *RecordReceiver::Create(method, kKeyA)};
}

// The length fields of the records in `wire`.
std::vector<size_t> Lengths(std::span<const uint8_t> wire) {
  std::vector<size_t> out;
  // Expects whole records from the first byte on, as it jumps from one length field to the next.
  for (size_t off = 0; off + 2 <= wire.size();) {
    const size_t len = (size_t{wire[off]} << 8) | wire[off + 1];
    out.push_back(len);
    off += 2 + len;
  }
  return out;
}
uint64_t SeqOf(std::span<const uint8_t> record) {
  uint64_t v = 0;
  // The sequence number sits at offset 6, behind the 2-byte length and the 4-byte epoch.
  for (int i = 0; i < 8; ++i) v = (v << 8) | record[6 + i];
  return v;
}

class SudokuRecordCipher : public testing::TestWithParam<const char*> {};

TEST_P(SudokuRecordCipher, RecordSizesAndRoundTrip) {
  struct Case {
    size_t n;
    std::vector<size_t> lengths;
  };
  // One byte of plaintext gives 12 + 1 + 16 = 29. 65507 just fills a record, and one more byte
  // opens a second. 200000 is three full records, 196521 bytes, plus 3479.
  const Case cases[] = {
      {1, {29}}, {65507, {65535}}, {65508, {65535, 29}}, {200000, {65535, 65535, 65535, 3479 + 28}}};
  for (const Case& c : cases) {
    auto [tx, rx] = Make(GetParam());
    const auto plain = Pattern(c.n);
    std::vector<uint8_t> wire;
    const uint64_t seq = tx.Seq();
    ASSERT_TRUE(tx.Seal(plain, wire));
    EXPECT_EQ(Lengths(wire), c.lengths) << c.n;
    if (c.lengths.size() > 1) {
      // The second record starts at 2 + 65535 = 65537 and must carry the next number.
      EXPECT_EQ(SeqOf(std::span(wire).subspan(65537)), seq + 1);
    }
    std::vector<uint8_t> out;
    // Fed in uneven pieces, records complete across calls.
    for (size_t off = 0; off < wire.size(); off += 4099) {
      ASSERT_TRUE(rx.Feed(std::span(wire).subspan(off, std::min<size_t>(4099, wire.size() - off)), out));
    }
    EXPECT_EQ(out, plain);
    EXPECT_TRUE(rx.AtBoundary());
  }
}

TEST_P(SudokuRecordCipher, OrderIsEnforced) {
  auto [tx, rx] = Make(GetParam());
  std::vector<uint8_t> r1, r2, r3, out;
  const auto plain = Pattern(10);
  ASSERT_TRUE(tx.Seal(plain, r1));
  ASSERT_TRUE(tx.Seal(plain, r2));
  ASSERT_TRUE(tx.Seal(plain, r3));
  const uint32_t epoch = tx.Epoch();
  // Read after three seals, this is the number of a fourth record. The third therefore carries seq
  // - 1, and the second, which was due, seq - 2.
  const uint64_t seq = tx.Seq();
  ASSERT_TRUE(rx.Feed(r1, out));
  auto skipped = rx.Feed(r3, out);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().Text(),
            fmt::format("out of order: epoch={} got={} want={}", epoch, seq - 1, seq - 2));
  // The error is final: the record that was due is refused as well.
  EXPECT_FALSE(rx.Feed(r2, out));
  // Only the first record got through.
  EXPECT_EQ(out, plain);
}

TEST_P(SudokuRecordCipher, EpochRules) {
  struct Case {
    int64_t delta;  // epoch of the second record minus that of the first
    const char* error;
  };
  const Case cases[] = {
      {1, nullptr}, {8, nullptr}, {9, "epoch jump too large: got=9 want<=8"}, {-1, "replayed"}};
  for (const Case& c : cases) {
    auto [tx, rx] = Make(GetParam());
    // The number jumps from 5 to 777 along with the epoch, so the accepted cases also show that a
    // newer epoch may start at any number.
    tx.SetPosition(100, 5);
    std::vector<uint8_t> wire, out;
    ASSERT_TRUE(tx.Seal(Pattern(3), wire));
    tx.SetPosition(static_cast<uint32_t>(100 + c.delta), 777);
    ASSERT_TRUE(tx.Seal(Pattern(3), wire));
    auto r = rx.Feed(wire, out);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.delta;
      EXPECT_EQ(out.size(), 6u);
    } else {
      ASSERT_FALSE(r) << c.delta;
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
      // Both records go in with one call. The first one's three bytes stay in the output although
      // the second fails.
      EXPECT_EQ(out.size(), 3u);
    }
  }
}

TEST_P(SudokuRecordCipher, RekeyByVolume) {
  auto [tx, rx] = Make(GetParam());
  const uint32_t epoch = tx.Epoch();
  const auto block = Pattern(1 << 20);
  std::vector<uint8_t> wire, out;
  size_t got = 0;
  // Blocks of 1 MiB reach 32 MiB with the 32nd, i = 31. The epoch is read after the seal, so it
  // has already moved there, and the 33rd block is the first to travel under the new key.
  for (int i = 0; i < 33; ++i) {
    wire.clear();
    out.clear();
    ASSERT_TRUE(tx.Seal(block, wire));
    ASSERT_TRUE(rx.Feed(wire, out)) << i;
    ASSERT_EQ(out, block);
    got += out.size();
    EXPECT_EQ(tx.Epoch(), epoch + (i >= 31 ? 1u : 0u)) << i;
  }
  EXPECT_EQ(got, size_t{33} << 20);
}

TEST_P(SudokuRecordCipher, TamperedAndShortFrames) {
  {
    auto [tx, rx] = Make(GetParam());
    std::vector<uint8_t> wire, out;
    ASSERT_TRUE(tx.Seal(Pattern(50), wire));
    // Offset 20 is the seventh byte of ciphertext, after 2 bytes of length and 12 of header, so
    // the header still reads correctly and it is the tag that fails.
    wire[20] ^= 1;
    auto r = rx.Feed(wire, out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("decryption failed: epoch=")) << r.error().Text();
    EXPECT_TRUE(out.empty());
  }
  {
    auto [tx, rx] = Make(GetParam());
    std::vector<uint8_t> out;
    // The length is 11, one less than the header. The error comes at once, though only 3 of the 11
    // bytes are there.
    const std::vector<uint8_t> short_frame = {0x00, 0x0b, 1, 2, 3};
    auto r = rx.Feed(short_frame, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "frame too short");
  }
  {
    // Another key fails at the first record.
    auto tx = *RecordSender::Create(GetParam(), kKeyA);
    auto rx = *RecordReceiver::Create(GetParam(), kKeyB);
    std::vector<uint8_t> wire, out;
    ASSERT_TRUE(tx.Seal(Pattern(5), wire));
    EXPECT_FALSE(rx.Feed(wire, out));
  }
}

TEST_P(SudokuRecordCipher, EmptyRecordIsSkipped) {
  auto [tx, rx] = Make(GetParam());
  // A record with no plaintext, sealed by hand at a known position, then a normal one after it.
  std::vector<uint8_t> wire = {0x00, 28, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1};
  auto aead = *NewRecordAead(GetParam(), kKeyA, 7);
  wire.resize(14 + 16);
  // Taken after the resize, which may move the bytes.
  const std::span<const uint8_t> header(wire.data() + 2, 12);
  ASSERT_TRUE(aead->Seal(header, header, {}, std::span(wire).subspan(14)));
  // The receiver expects number 2 next, so the empty record must have counted as a real one.
  tx.SetPosition(7, 2);
  ASSERT_TRUE(tx.Seal(Pattern(4), wire));
  std::vector<uint8_t> out;
  ASSERT_TRUE(rx.Feed(wire, out));
  EXPECT_EQ(out, Pattern(4));
}

TEST_P(SudokuRecordCipher, RekeyRestartsBothSides) {
  auto [tx, rx] = Make(GetParam());
  std::vector<uint8_t> wire, out;
  ASSERT_TRUE(tx.Seal(Pattern(9), wire));
  ASSERT_TRUE(tx.Rekey(kKeyB));
  ASSERT_TRUE(tx.Seal(Pattern(9), wire));
  // The first record arrives under the old key; the receiver switches before the second.
  const size_t first = 2 + Lengths(wire)[0];
  // Five bytes of the second record go in before the Rekey. They must survive it, or the rest
  // would be read from the middle of a record.
  ASSERT_TRUE(rx.Feed(std::span(wire).first(first + 5), out));
  ASSERT_TRUE(rx.Rekey(kKeyB));
  ASSERT_TRUE(rx.Feed(std::span(wire).subspan(first + 5), out));
  EXPECT_EQ(out.size(), 18u);
  // One byte under the minimum; the key is refused with the receiving side named in the message.
  auto bad = rx.Rekey(std::vector<uint8_t>(31));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid recv base key: need at least 32 bytes, got 31");
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SudokuRecordCipher, testing::Values("aes-128-gcm", "chacha20-poly1305"));

TEST(SudokuRecord, MethodAndKeys) {
  // Cipher and epoch both go into the derivation, so changing either one changes the key.
  EXPECT_NE(DeriveEpochKey(kKeyA, 1, "aes-128-gcm"), DeriveEpochKey(kKeyA, 1, "chacha20-poly1305"));
  EXPECT_NE(DeriveEpochKey(kKeyA, 1, "aes-128-gcm"), DeriveEpochKey(kKeyA, 2, "aes-128-gcm"));

  auto short_key = RecordSender::Create("aes-128-gcm", std::vector<uint8_t>(16));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().Text(), "invalid send base key: need at least 32 bytes, got 16");
  // An empty method is chacha20-poly1305.
  auto tx = *RecordSender::Create("", kKeyA);
  auto rx = *RecordReceiver::Create("chacha20-poly1305", kKeyA);
  std::vector<uint8_t> wire, out;
  ASSERT_TRUE(tx.Seal(Pattern(3), wire));
  ASSERT_TRUE(rx.Feed(wire, out));
  EXPECT_EQ(out, Pattern(3));

  // The name is not checked at creation, so the error appears only when a record is sealed.
  auto odd = *RecordSender::Create("aes-256-gcm", kKeyA);
  auto r = odd.Seal(Pattern(1), wire);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unsupported cipher: aes-256-gcm");
}

TEST(SudokuRecord, NonePassesThrough) {
  // Keys that are empty or far too short are fine here, because "none" never uses them.
  auto tx = *RecordSender::Create("none", {});
  auto rx = *RecordReceiver::Create("none", std::vector<uint8_t>(3));
  std::vector<uint8_t> wire, out;
  ASSERT_TRUE(tx.Seal(Pattern(100), wire));
  EXPECT_EQ(wire, Pattern(100));
  ASSERT_TRUE(rx.Feed(wire, out));
  EXPECT_EQ(out, Pattern(100));
}

}  // namespace
}  // namespace transport::sudoku
