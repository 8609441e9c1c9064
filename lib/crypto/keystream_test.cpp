/*
 * Checks the stream ciphers against fixed known answers, against themselves when a message is cut
 * into unequal calls, and at the limits where a call or a factory must fail. Since a stream keeps
 * its position, a test that needs the start of the keystream again makes a new object. The
 * single-block AES functions take the key on each call, so they are simply run there and back.
 */
#include "lib/crypto/keystream.h"

#include <gtest/gtest.h>

#include <functional>

#include "lib/crypto/chacha.h"
#include "lib/crypto/crypto_testutil.h"
#include "lib/crypto/digest.h"

namespace lib::crypto {
namespace {

using testutil::BytesOf;
using testutil::Hex;
using testutil::ToHex;

// Moves k forward by the length of the input, so a second call on the same stream would not start
// from the first keystream byte.
std::string Apply(Keystream& k, std::string_view hex) {
  auto in = Hex(hex);
  std::vector<uint8_t> out(in.size());
  EXPECT_TRUE(k.Xor(in, out));
  return ToHex(out);
}

TEST(Keystream, PublishedVectors) {
  // SP 800-38A F.5.1 and F.3.13, first block; RC4 with the classic short keys.
  auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  auto ctr = NewAesCtr(key, Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
  ASSERT_TRUE(ctr);
  EXPECT_EQ(Apply(**ctr, "6bc1bee22e409f96e93d7e117393172a"), "874d6191b620e3261bef6864990db6ce");
  auto cfb = NewAesCfb(key, Hex("000102030405060708090a0b0c0d0e0f"), true);
  ASSERT_TRUE(cfb);
  EXPECT_EQ(Apply(**cfb, "6bc1bee22e409f96e93d7e117393172a"), "3b3fd92eb72dad20333449f8e83cfb4a");
  // CFB feeds ciphertext back into the cipher, which is the output when encrypting and the input
  // when decrypting, so each direction needs its own stream.
  auto cfb_dec = NewAesCfb(key, Hex("000102030405060708090a0b0c0d0e0f"), false);
  EXPECT_EQ(Apply(**cfb_dec, "3b3fd92eb72dad20333449f8e83cfb4a"), "6bc1bee22e409f96e93d7e117393172a");
  auto rc4 = NewRc4(BytesOf("Key"));
  EXPECT_EQ(Apply(**rc4, ToHex(BytesOf("Plaintext"))), "bbf316e8d940af0ad3");
  auto rc4b = NewRc4(BytesOf("Wiki"));
  EXPECT_EQ(Apply(**rc4b, ToHex(BytesOf("pedia"))), "1021bf0420");
  EXPECT_EQ(ToHex(Md5({})), "d41d8cd98f00b204e9800998ecf8427e");
}

// Any split of a message into calls gives the bytes of one call over the whole.
TEST(Keystream, PiecesMatchOneCall) {
  const auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::vector<uint8_t> iv16(16, 3), iv8(8, 4), iv12(12, 5), iv24(24, 6);
  using Make = std::function<common::Result<KeystreamPtr>()>;
  // Factories rather than streams: each kind is built twice, once for the whole message and once
  // for the pieces, and both must start at position zero.
  const std::vector<std::pair<const char*, Make>> kinds = {
      {"aes-ctr", [&] { return NewAesCtr(key, iv16); }},
      {"aes-cfb", [&] { return NewAesCfb(key, iv16, true); }},
      {"rc4", [&] { return NewRc4(std::span(key).first(16)); }},
      {"chacha20", [&] { return NewChacha20(key, iv8); }},
      {"chacha20-ietf", [&] { return NewChacha20Ietf(key, iv12); }},
      {"xchacha20", [&] { return NewXChacha20(key, iv24); }},
  };
  std::vector<uint8_t> msg(5000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 13);
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> whole(msg.size()), pieces(msg.size());
    ASSERT_TRUE((*make())->Xor(msg, whole));
    auto k = make();
    size_t off = 0;
    // The steps add up to 1331 bytes and hit the edges of a 64-byte block: 1 + 63 ends on one, 64
    // is a full block, 65 leaves the position one past a boundary, and 128 runs on from there.
    for (size_t step : {1, 63, 64, 65, 128, 7, 1000, 3}) {
      ASSERT_TRUE((*k)->Xor(std::span(msg).subspan(off, step), std::span(pieces).subspan(off, step)));
      off += step;
    }
    ASSERT_TRUE((*k)->Xor(std::span(msg).subspan(off), std::span(pieces).subspan(off)));
    EXPECT_EQ(whole, pieces);
    // Without this, a Xor that merely copied its input would pass.
    EXPECT_NE(whole, msg);
  }
  // The RFC 8439 form is the ChaCha20 of this library's own code.
  std::vector<uint8_t> own(msg.size()), ietf(msg.size());
  ChachaXor(std::span<const uint8_t, 32>(key.data(), 32), std::span<const uint8_t, 12>(iv12.data(), 12), 0,
            20, msg, own);
  ASSERT_TRUE((*NewChacha20Ietf(key, iv12))->Xor(msg, ietf));
  EXPECT_EQ(own, ietf);
}

TEST(Keystream, IetfChachaStopsBeforeItsCounterWraps) {
  const std::vector<uint8_t> key(32, 1), nonce(12, 2);
  // Two blocks remain, 0xFFFFFFFE and 0xFFFFFFFF, which is 128 bytes; the calls below take 94 and
  // then 34.
  auto k = NewChacha20Ietf(key, nonce, 0xFFFFFFFEu);
  ASSERT_TRUE(k);
  std::vector<uint8_t> buf(64 + 30);
  ASSERT_TRUE((*k)->Xor(buf, buf));  // block 2^32-2 and part of the last one
  std::vector<uint8_t> rest(34);
  ASSERT_TRUE((*k)->Xor(rest, rest));  // the last block used up exactly
  std::vector<uint8_t> one(1);
  auto r = (*k)->Xor(one, one);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrKeystreamExhausted));
  EXPECT_EQ(one[0], 0);
  // An empty call needs no keystream, so only the remembered failure can make it fail.
  EXPECT_FALSE((*k)->Xor({}, {}));  // and stays failed

  // A call that would cross the end fails whole, changing nothing.
  auto k2 = NewChacha20Ietf(key, nonce, 0xFFFFFFFFu);
  // One block of 64 bytes remains and 65 are asked for.
  std::vector<uint8_t> two(65);
  EXPECT_FALSE((*k2)->Xor(two, two));
  EXPECT_EQ(two, std::vector<uint8_t>(65));
}

TEST(AesBlock, Fips197Vectors) {
  const auto pt = Hex("00112233445566778899aabbccddeeff");
  for (const auto& [key, ct] : std::vector<std::pair<std::string, std::string>>{
           {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
           {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
            "8ea2b7ca516745bfeafc49904b496089"}}) {
    std::vector<uint8_t> out(16), back(16);
    ASSERT_TRUE(AesEncryptBlock(Hex(key), pt, out));
    EXPECT_EQ(ToHex(out), ct);
    ASSERT_TRUE(AesDecryptBlock(Hex(key), out, back));
    EXPECT_EQ(back, pt);
  }
  std::vector<uint8_t> out(16);
  EXPECT_FALSE(AesEncryptBlock(std::vector<uint8_t>(20), pt, out));
}

TEST(Keystream, BadSizes) {
  // Where a call below takes two sized arguments, just one has a wrong size, so the failure cannot
  // come from the other.
  const std::vector<uint8_t> k16(16), k20(20), k32(32), iv16(16), iv12(12);
  EXPECT_FALSE(NewAesCtr(k20, iv16));
  EXPECT_FALSE(NewAesCfb(k16, iv12, true));
  EXPECT_FALSE(NewChacha20(k16, std::vector<uint8_t>(8)));
  EXPECT_FALSE(NewChacha20Ietf(k32, iv16));
  EXPECT_FALSE(NewXChacha20(k32, iv12));
  EXPECT_FALSE(NewRc4({}));
}

}  // namespace
}  // namespace lib::crypto
