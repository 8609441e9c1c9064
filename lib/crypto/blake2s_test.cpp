/*
 * Compares BLAKE2s, its keyed form and HMAC with fixed digests, and checks that splitting the
 * input does not change the result. The cases cluster around the 64-byte block edge, where
 * buffering matters.
 */
#include "lib/crypto/blake2s.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/crypto/crypto_testutil.h"

namespace lib::crypto {
namespace {

using testutil::BytesOf;
using testutil::ToHex;

// RFC 7693 appendix E: every output length and message length, plain and keyed, hashed together.
std::vector<uint8_t> Sequence(size_t len, uint32_t seed) {
  // A Fibonacci-style sequence modulo 2^32, of which the top byte of each term is kept; the same
  // arguments give the same bytes.
  uint32_t a = 0xDEAD4BADu * seed, b = 1;
  std::vector<uint8_t> out(len);
  for (auto& o : out) {
    const uint32_t t = a + b;
    a = b;
    b = t;
    o = uint8_t(t >> 24);
  }
  return out;
}

TEST(Blake2s, Rfc7693SelfTest) {
  Blake2s grand;
  for (size_t out_len : {16, 20, 28, 32}) {
    // 64 leaves a full block waiting for Final, while 65 forces one compression inside Update.
    for (size_t in_len : {0, 3, 64, 65, 255, 1024}) {
      const auto in = Sequence(in_len, uint32_t(in_len));
      std::vector<uint8_t> md(out_len);
      Blake2s plain(out_len);
      plain.Update(in);
      plain.Final(md);
      grand.Update(md);
      // The key is as long as the output, so it stays within the 32-byte limit.
      const auto key = Sequence(out_len, uint32_t(out_len));
      Blake2s keyed(out_len, key);
      keyed.Update(in);
      // Overwrites the plain digest, which `grand` has already absorbed.
      keyed.Final(md);
      grand.Update(md);
    }
  }
  std::array<uint8_t, 32> out;
  grand.Final(out);
  // Covers 4 * 6 * 2 = 48 digests, so an error in one shows up here, though not which.
  EXPECT_EQ(ToHex(out), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

TEST(Blake2s, KnownDigests) {
  EXPECT_EQ(ToHex(Blake2s256(BytesOf("abc"))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(ToHex(Blake2s256({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  // Split input gives the same digest as whole input, across block edges.
  std::vector<uint8_t> data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  const auto whole = Blake2s256(data);
  // 0 and 200 leave one piece empty; 64 ends the first piece with a full buffer.
  for (size_t cut : {0, 1, 63, 64, 65, 128, 200}) {
    EXPECT_EQ(Blake2s256(std::span(data).first(cut), std::span(data).subspan(cut)), whole) << cut;
  }
  // WireGuard's initial chaining key and hash.
  const auto c0 = Blake2s256(BytesOf("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"));
  EXPECT_EQ(ToHex(c0), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(ToHex(Blake2s256(c0, BytesOf("WireGuard v1 zx2c4 Jason@zx2c4.com"))),
            "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(Blake2s, KeyedAndHmac) {
  std::vector<uint8_t> key16(16);
  for (size_t i = 0; i < 16; ++i) key16[i] = uint8_t(i);
  // The 16-byte size is part of the hash, so this is no prefix of a longer MAC.
  EXPECT_EQ(ToHex(Blake2sMac128(key16, BytesOf("hello"))), "6a25fa5a331f36d9bda9c0aeca70bc0b");
  // HMAC-BLAKE2s-256, a short key and a key longer than the block (hashed first).
  EXPECT_EQ(ToHex(HmacBlake2s(BytesOf("key"), BytesOf("The quick brown fox jumps over the lazy dog"))),
            "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");
  // The key is 100 zero bytes, and the 130-byte message crosses two block edges.
  EXPECT_EQ(ToHex(HmacBlake2s(std::vector<uint8_t>(100), std::vector<uint8_t>(130, 'x'))),
            "1fbb0eb8232ca27d47af98d070b63940a86a90ec54064037f50a0db6b13edd12");
}

}  // namespace
}  // namespace lib::crypto
