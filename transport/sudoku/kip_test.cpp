/*
 * Checks the message layer on plain buffers, without a connection. Round trips are paired with
 * sizes just inside and outside each limit, and error texts are compared literally, so rewording
 * one breaks a test. Key tests compare derived values with each other rather than with fixed
 * vectors, while the user hash has known digests. Replay tests pass made-up times to local
 * protectors, so they neither sleep nor touch the global one.
 */
#include "transport/sudoku/kip.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lib/crypto/ecdh.h"

namespace transport::sudoku {
namespace {

TEST(SudokuKIP, Framing) {
  // The empty payload, the smallest, and the largest that the two-byte length can carry.
  for (size_t n : {size_t{0}, size_t{1}, size_t{65535}}) {
    const std::vector<uint8_t> payload(n, 0x5c);
    auto frame = EncodeKIPMessage(kKIPTypeOpenTCP, payload);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 6 + n);
    EXPECT_EQ(std::string(frame->begin(), frame->begin() + 3), "kip");
    // Every proper prefix asks for more.
    for (size_t cut : {size_t{0}, size_t{5}, frame->size() - 1}) {
      if (cut >= frame->size()) continue;
      auto partial = DecodeKIPMessage(std::span(*frame).first(cut));
      ASSERT_TRUE(partial);
      EXPECT_FALSE(*partial) << n << " cut " << cut;
    }
    frame->push_back(0xEE);  // a byte of the next message stays
    auto m = DecodeKIPMessage(*frame);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->first.Type, kKIPTypeOpenTCP);
    EXPECT_EQ((*m)->first.Payload, payload);
    // The count leaves out the extra byte, so a caller advancing by it lands on the next message.
    EXPECT_EQ((*m)->second, 6 + n);
  }
  // One byte over the limit. The error must carry both the exact text and the wrapped sentinel.
  auto big = EncodeKIPMessage(1, std::vector<uint8_t>(65536));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "kip protocol error: payload too large: 65536");
  EXPECT_TRUE(big.error().Is(ErrKIP()));

  const std::vector<uint8_t> bad = {'k', 'i', 'q', 1, 0, 0};
  // Five bytes already show the wrong magic, yet the answer is still "need more", since nothing is
  // judged before the sixth.
  EXPECT_FALSE(*DecodeKIPMessage(std::span(bad).first(5)));  // the header is not complete yet
  auto r = DecodeKIPMessage(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "kip protocol error: bad magic");
}

TEST(SudokuKIP, ClientHello) {
  KIPClientHello h;
  // A negative time checks that the sign survives the unsigned encoding.
  h.Timestamp = -3;
  h.UserHash = {1, 2, 3, 4, 5, 6, 7, 8};
  // The last nonce byte sits at offset 31 and the first key byte at 32, so a field boundary off by
  // one would show.
  h.Nonce[15] = 9;
  h.ClientPub[0] = 0x42;
  h.TableHint = 0xDEADBEEF;
  h.HasTableHint = true;
  const auto with = h.EncodePayload();
  ASSERT_EQ(with.size(), 72u);
  // The flag alone decides the length; TableHint keeps its value but is not written.
  h.HasTableHint = false;
  const auto without = h.EncodePayload();
  ASSERT_EQ(without.size(), 68u);

  struct Case {
    size_t size;
    bool ok, hint;
  };
  const Case cases[] = {
      {67, false, false}, {68, true, false}, {70, true, false}, {72, true, true}, {80, true, true}};
  for (const Case& c : cases) {
    std::vector<uint8_t> p = with;
    // Cuts the 72-byte payload short or pads it with 0xAB. At 70 bytes half of the hint is left,
    // which must read as no hint, and at 80 the padding must be ignored.
    p.resize(c.size, 0xAB);
    auto d = DecodeKIPClientHelloPayload(p);
    ASSERT_EQ(d.has_value(), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(d.error().Text(), "kip protocol error: client hello too short");
      continue;
    }
    EXPECT_EQ(d->Timestamp, -3);
    EXPECT_EQ(d->UserHash, h.UserHash);
    EXPECT_EQ(d->Nonce, h.Nonce);
    EXPECT_EQ(d->ClientPub, h.ClientPub);
    EXPECT_EQ(d->Features, kKIPFeatures);
    EXPECT_EQ(d->HasTableHint, c.hint) << c.size;
    if (c.hint) {
      EXPECT_EQ(d->TableHint, 0xDEADBEEFu);
    }
  }
}

TEST(SudokuKIP, ServerHello) {
  KIPServerHello h;
  // The bytes set are the first of the payload and the last of the key at offset 47, next to the
  // features at 48.
  h.Nonce[0] = 1;
  h.ServerPub[31] = 2;
  h.SelectedFeats = 0x17;
  auto p = h.EncodePayload();
  ASSERT_EQ(p.size(), 52u);
  auto d = DecodeKIPServerHelloPayload(p);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Nonce, h.Nonce);
  EXPECT_EQ(d->ServerPub, h.ServerPub);
  EXPECT_EQ(d->SelectedFeats, 0x17u);
  // Cut by one byte, then grown to one too many: both must fail, as the length has to be exact.
  for (size_t n : {51, 53}) {
    p.resize(n);
    auto bad = DecodeKIPServerHelloPayload(p);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), fmt::format("kip protocol error: server hello bad len: {}", n));
  }
}

TEST(SudokuKIP, UserHash) {
  EXPECT_EQ(UserHashText(kipUserHashFromKey("")), "0000000000000000");
  EXPECT_EQ(UserHashText(kipUserHashFromKey("   ")), "0000000000000000");
  // Surrounding blanks and the case of hex digits must not change the user.
  EXPECT_EQ(kipUserHashFromKey("00ff"), kipUserHashFromKey("  00FF \t"));
  // SHA-256 of the bytes 00 ff, and of the two letters "zz".
  EXPECT_EQ(UserHashText(kipUserHashFromKey("00ff")), "06eb7d6a69ee19e5");
  // Even in length but not hex, so the text itself is hashed.
  EXPECT_EQ(UserHashText(kipUserHashFromKey("zz")), "4a60bf7d4bc1e485");
}

TEST(SudokuKIP, KeysAgreeAndDependOnEveryInput) {
  auto a = *lib::crypto::X25519GeneratePrivateKey();
  auto b = *lib::crypto::X25519GeneratePrivateKey();
  auto pub_a = *lib::crypto::X25519PublicKey(a);
  auto pub_b = *lib::crypto::X25519PublicKey(b);
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret and so the same bases.
  auto s1 = *lib::crypto::X25519(a, pub_b);
  auto s2 = *lib::crypto::X25519(b, pub_a);
  std::array<uint8_t, 16> nonce{};
  nonce[3] = 7;
  auto k1 = *deriveSessionDirectionalBases("seed", s1, nonce);
  auto k2 = *deriveSessionDirectionalBases("seed", s2, nonce);
  EXPECT_EQ(k1.c2s, k2.c2s);
  EXPECT_EQ(k1.s2c, k2.s2c);
  EXPECT_NE(k1.c2s, k1.s2c);
  // One flipped nonce bit must change both directions.
  nonce[0] ^= 1;
  auto k3 = *deriveSessionDirectionalBases("seed", s1, nonce);
  EXPECT_NE(k3.c2s, k1.c2s);
  EXPECT_NE(k3.s2c, k1.s2c);
  // Compared with k3, not k1, because the nonce has changed since k1 and only the seed may differ
  // here.
  auto k4 = *deriveSessionDirectionalBases("seed2", s1, nonce);
  EXPECT_NE(k4.c2s, k3.c2s);

  auto p1 = derivePSKDirectionalBases("seed");
  // The same seed must give the same base again, while the other direction and another seed must
  // not.
  EXPECT_EQ(p1.c2s, derivePSKDirectionalBases("seed").c2s);
  EXPECT_NE(p1.c2s, p1.s2c);
  EXPECT_NE(p1.c2s, derivePSKDirectionalBases("seed2").c2s);
}

TEST(SudokuKIP, ClockSkew) {
  // Offsets from now, with 60 the last accepted second on either side. The INT64_MIN row is used
  // as the timestamp itself, not as an offset.
  const std::pair<int64_t, bool> cases[] = {{0, true},   {60, true},   {-60, true},
                                            {61, false}, {-61, false}, {INT64_MIN, false}};
  for (auto [delta, ok] : cases) {
    const int64_t now = 1'700'000'000;
    EXPECT_EQ(ClockSkewAcceptable(delta == INT64_MIN ? INT64_MIN : now + delta, now), ok) << delta;
  }
  // The difference is 2^64 - 1 in size and would overflow 64-bit subtraction.
  EXPECT_FALSE(ClockSkewAcceptable(INT64_MAX, INT64_MIN));
}

TEST(SudokuKIP, ResolveClientHelloTable) {
  auto ascii1 = *NewTableWithCustom("k", "prefer_ascii", "");
  auto ascii2 = *NewTableWithCustom("k2", "prefer_ascii", "");
  auto entropy = *NewTableWithCustom("k", "prefer_entropy", "");
  auto custom = *NewTableWithCustom("k", "prefer_entropy", "xpxvvpvv");
  KIPClientHello hello;
  hello.HasTableHint = true;

  // The hint matches the probed table, so the empty candidate list is never consulted.
  hello.TableHint = ascii1->Hint();
  EXPECT_EQ(*ResolveClientHelloTable(ascii1.get(), {}, hello), ascii1.get());
  const std::vector<TablePtr> candidates = {ascii1, ascii2, entropy, custom};
  // Another table, but both are ASCII, so the switch is allowed.
  hello.TableHint = ascii2->Hint();
  EXPECT_EQ(*ResolveClientHelloTable(ascii1.get(), candidates, hello), ascii2.get());

  // The table is among the candidates, yet it is refused because the pair is not both ASCII.
  hello.TableHint = custom->Hint();
  auto mismatch = ResolveClientHelloTable(entropy.get(), candidates, hello);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(),
            fmt::format("table hint {} mismatches probed uplink table", custom->Hint()));

  hello.TableHint = 12345;
  auto unknown = ResolveClientHelloTable(entropy.get(), candidates, hello);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown table hint: 12345");
  EXPECT_EQ(ResolveClientHelloTable(entropy.get(), {}, hello).error().Text(), "no table candidates");
  EXPECT_EQ(ResolveClientHelloTable(nullptr, candidates, hello).error().Text(), "nil selected table");
  // Without the flag the unknown hint 12345 left in the field is ignored, and the probed table
  // stands.
  hello.HasTableHint = false;
  EXPECT_EQ(*ResolveClientHelloTable(entropy.get(), {}, hello), entropy.get());
}

TEST(SudokuReplay, NoncesPerUserExpireAfterTheWindow) {
  ReplayProtector p;
  // A fixed start time, from which every later moment in the test is computed.
  const auto t0 = ReplayProtector::Clock::time_point{} + std::chrono::hours(1);
  std::array<uint8_t, 16> n1{}, n2{};
  n2[0] = 1;
  EXPECT_TRUE(p.Allow("aa", n1, t0));
  EXPECT_FALSE(p.Allow("aa", n1, t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(p.Allow("bb", n1, t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(p.Allow("", n1, t0));
  // The empty user is stored as "_", so this nonce counts as already seen.
  EXPECT_FALSE(p.Allow("_", n1, t0));
  EXPECT_TRUE(p.Allow("aa", n2, t0));
  // A hello dated 60 s ahead is accepted for 120 s: its nonce is remembered at least that long.
  EXPECT_FALSE(p.Allow("aa", n1, t0 + std::chrono::seconds(120)));
  // 122 seconds after the first use, past the 121-second lifetime. The refusals in between did not
  // extend it, since only an accepted nonce is stored.
  EXPECT_TRUE(p.Allow("aa", n1, t0 + ReplayProtector::kTTL + std::chrono::seconds(1)));
}

TEST(SudokuReplay, BoundedPerUser) {
  ReplayProtector p;
  const auto t0 = ReplayProtector::Clock::time_point{} + std::chrono::hours(1);
  std::array<uint8_t, 16> n{};
  // 4106 nonces one millisecond apart span about 4 seconds, so none expires and only eviction can
  // make room. From i = 4097 on, each call drops the oldest nonce before adding its own.
  for (uint32_t i = 0; i < ReplayProtector::kMaxEntries + 10; ++i) {
    // The counter fills the first four bytes, which makes every nonce different.
    std::memcpy(n.data(), &i, 4);
    ASSERT_TRUE(p.Allow("u", n, t0 + std::chrono::milliseconds(i)));
  }
  // The newest nonces are still refused; the set stays bounded by evicting the oldest.
  EXPECT_FALSE(p.Allow("u", n, t0 + std::chrono::seconds(10)));
}

}  // namespace
}  // namespace transport::sudoku
