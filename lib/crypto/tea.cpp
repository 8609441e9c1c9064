// TEA (Wheeler and Needham, 1994) and XTEA (1997): 32-bit big-endian halves, delta 0x9E3779B9.
#include <array>

#include "lib/crypto/block.h"

namespace lib::crypto {

namespace {

constexpr uint32_t kDelta = 0x9E3779B9;

uint32_t Load32Be(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void Store32Be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Reads 16 bytes without a length check, so NewTea and NewXtea test the key size before they build
// a cipher.
std::array<uint32_t, 4> KeyWords(std::span<const uint8_t> key) {
  return {Load32Be(key.data()), Load32Be(key.data() + 4), Load32Be(key.data() + 8),
          Load32Be(key.data() + 12)};
}

class Tea final : public Block {
 public:
  // One pass of the loop in Encrypt does two rounds, one for each half, so 64 rounds become 32
  // cycles.
  Tea(std::span<const uint8_t> key, int rounds) : k_(KeyWords(key)), cycles_(rounds / 2) {}
  size_t BlockSize() const override { return 8; }
  void Encrypt(const uint8_t* in, uint8_t* out) const override {
    uint32_t v0 = Load32Be(in), v1 = Load32Be(in + 4), sum = 0;
    for (int i = 0; i < cycles_; ++i) {
      // The sum grows before either half uses it, so the first cycle already works with kDelta;
      // XTEA starts its first half with a sum of 0.
      sum += kDelta;
      v0 += ((v1 << 4) + k_[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k_[1]);
      v1 += ((v0 << 4) + k_[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k_[3]);
    }
    // Both input words were read before this first write, so `in` and `out` may be the same
    // buffer.
    Store32Be(out, v0);
    Store32Be(out + 4, v1);
  }

 private:
  std::array<uint32_t, 4> k_;
  int cycles_;
};

class Xtea final : public Block {
 public:
  explicit Xtea(std::span<const uint8_t> key) : k_(KeyWords(key)) {}
  size_t BlockSize() const override { return 8; }
  void Encrypt(const uint8_t* in, uint8_t* out) const override {
    uint32_t v0 = Load32Be(in), v1 = Load32Be(in + 4), sum = 0;
    for (int i = 0; i < 32; ++i) {
      v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k_[sum & 3]);
      sum += kDelta;
      // The sum picks the key words: the first pass uses k_[0] above (sum 0) and k_[3] here
      // (0x9E3779B9 >> 11 ends in binary 11), and the second pass starts with k_[1].
      v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k_[(sum >> 11) & 3]);
    }
    Store32Be(out, v0);
    Store32Be(out + 4, v1);
  }

 private:
  std::array<uint32_t, 4> k_;
};

}  // namespace

common::Result<BlockPtr> NewTea(std::span<const uint8_t> key, int rounds) {
  if (key.size() != 16) return common::Fail("crypto: invalid key size");
  // An odd count would lose a round when halved, and a count below 2 would leave the data
  // unencrypted.
  if (rounds < 2 || rounds % 2 != 0) return common::Fail("crypto: invalid round count");
  return BlockPtr(std::make_unique<Tea>(key, rounds));
}

common::Result<BlockPtr> NewXtea(std::span<const uint8_t> key) {
  if (key.size() != 16) return common::Fail("crypto: invalid key size");
  return BlockPtr(std::make_unique<Xtea>(key));
}

}  // namespace lib::crypto
