// The 64- and 128-bit block ciphers against the published vectors: TEA and XTEA (the reference
// implementations' outputs), Twofish (the algorithm paper's full-key values and its iterated
// zero-key table), Blowfish (Schneier's and Eric Young's variable-key table) and CAST5 (RFC 2144,
// appendix B.1).
#include "lib/crypto/block.h"

#include <gtest/gtest.h>

#include "lib/crypto/crypto_testutil.h"

namespace lib::crypto {
namespace {

using testutil::Hex;
using testutil::ToHex;

// Key, plaintext and expected ciphertext are hex text, two digits to a byte, so the lengths of key
// and pt also fix the key size and the block size that a row tests.
struct Vector {
  const char* cipher;
  const char* key;
  const char* pt;
  const char* ct;
};

// A name that matches none of the four comparisons ends up at CAST5, so a misspelt cipher in a
// table tests CAST5 instead of failing by itself. TEA runs with its default of 64 rounds here.
common::Result<BlockPtr> Make(std::string_view cipher, std::span<const uint8_t> key) {
  if (cipher == "tea") return NewTea(key);
  if (cipher == "xtea") return NewXtea(key);
  if (cipher == "twofish") return NewTwofish(key);
  if (cipher == "blowfish") return NewBlowfish(key);
  return NewCast5(key);
}

// The three Twofish rows with 16-byte keys form a chain: each ciphertext is the next row's
// plaintext, and each plaintext is the next row's key. A change to one of them therefore has to be
// carried into the rows after it. The CAST5 rows encrypt one plaintext under keys of 16, 10 and 5
// bytes.
constexpr Vector kVectors[] = {
    {"tea", "00000000000000000000000000000000", "0000000000000000", "41ea3a0a94baa940"},
    {"xtea", "000102030405060708090a0b0c0d0e0f", "4142434445464748", "497df3d072612cb5"},
    {"xtea", "000102030405060708090a0b0c0d0e0f", "4141414141414141", "e78f2d13744341d8"},
    {"xtea", "000102030405060708090a0b0c0d0e0f", "5a5b6e278948d77f", "4141414141414141"},
    {"xtea", "00000000000000000000000000000000", "4142434445464748", "a0390589f8b8efa5"},
    {"xtea", "00000000000000000000000000000000", "4141414141414141", "ed23375a821a8c2d"},
    {"xtea", "00000000000000000000000000000000", "70e1225d6e4e7655", "4141414141414141"},
    {"twofish", "00000000000000000000000000000000", "00000000000000000000000000000000",
     "9f589f5cf6122c32b6bfec2f2ae8c35a"},
    {"twofish", "00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a",
     "d491db16e7b1c39e86cb086b789f5419"},
    {"twofish", "9f589f5cf6122c32b6bfec2f2ae8c35a", "d491db16e7b1c39e86cb086b789f5419",
     "019f9809de1711858faac3a3ba20fbc3"},
    {"twofish", "0123456789abcdeffedcba98765432100011223344556677", "00000000000000000000000000000000",
     "cfd1d2e5a9be9cdf501f13b892bd2248"},
    {"twofish", "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
     "00000000000000000000000000000000", "37527be0052334b89f0cfccae87cfa20"},
    {"twofish", "0000000000000000000000000000000000000000000000000000000000000000",
     "00000000000000000000000000000000", "57ff739d4dc92c1bd7fc01700cc8216f"},
    {"blowfish", "0000000000000000", "0000000000000000", "4ef997456198dd78"},
    {"blowfish", "ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
    {"blowfish", "3000000000000000", "1000000000000001", "7d856f9a613063f2"},
    {"blowfish", "1111111111111111", "1111111111111111", "2466dd878b963c9d"},
    {"blowfish", "0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
    {"blowfish", "fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
    {"blowfish", "f0e1d2c3", "fedcba9876543210", "be1e639408640f05"},
    {"blowfish", "f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677", "fedcba9876543210", "05044b62fa52d080"},
    {"cast5", "0123456712345678234567893456789a", "0123456789abcdef", "238b4fe5847e44b2"},
    {"cast5", "01234567123456782345", "0123456789abcdef", "eb6a711a2c02271b"},
    {"cast5", "0123456712", "0123456789abcdef", "7ac816d16e9b302e"},
};

TEST(Block, PublishedVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(std::string(v.cipher) + " key " + v.key + " pt " + v.pt);
    const auto key = Hex(v.key);
    auto block = Make(v.cipher, key);
    // A failed assertion leaves the whole test, so the later rows do not run. The CAST5 rows,
    // which need the legacy provider, come last and cannot hide the results of the others.
    ASSERT_TRUE(block) << block.error().Text();
    auto buf = Hex(v.pt);
    // Encrypt gets bare pointers and no length. A block size larger than the buffer would make it
    // read and write past the end, so this has to stop the test before the call.
    ASSERT_EQ((*block)->BlockSize(), buf.size());
    (*block)->Encrypt(buf.data(), buf.data());  // in place
    EXPECT_EQ(ToHex(buf), v.ct);
  }
}

TEST(Block, KeySizesRefused) {
  // 57 bytes is one more than Blowfish's longest key and the largest size listed below; first(n)
  // needs every n to fit in it.
  const std::vector<uint8_t> k(57, 1);
  const std::pair<const char*, std::vector<size_t>> cases[] = {
      {"tea", {0, 15, 17, 32}}, {"xtea", {15, 17}},     {"twofish", {0, 8, 20, 33}},
      {"blowfish", {0, 3, 57}}, {"cast5", {4, 17, 32}},
  };
  // NewCast5 checks the key length before it asks for the provider, so its refusals carry the key
  // size message even on a machine without the legacy provider.
  for (const auto& [cipher, sizes] : cases) {
    for (size_t n : sizes) {
      auto b = Make(cipher, std::span(k).first(n));
      ASSERT_FALSE(b) << cipher << " " << n;
      EXPECT_EQ(b.error().Text(), "crypto: invalid key size");
    }
  }
  // The 16-byte key is valid, which leaves the round count, odd or zero, as the reason for the
  // refusal.
  EXPECT_FALSE(NewTea(std::span(k).first(16), 3));
  EXPECT_FALSE(NewTea(std::span(k).first(16), 0));
}

}  // namespace
}  // namespace lib::crypto
