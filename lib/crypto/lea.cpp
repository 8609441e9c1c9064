/*
 * Encrypts 16-byte blocks with LEA and offers the cipher wrapped in GCM. A key is expanded once
 * into six words per round; EncryptBlocks then runs groups of four blocks through SSE2 and the
 * rest one at a time, both with the same round. NewLea checks the key size and builds the cipher,
 * which the GCM factories hand on to NewGcm. There is no block decryption, since GCM uses the
 * forward direction for opening as well as sealing.
 */
#include "lib/crypto/lea.h"

#include <emmintrin.h>

#include <bit>
#include <cstring>

#include "lib/crypto/aead_util.h"

namespace lib::crypto {

namespace {

constexpr uint32_t kDelta[8] = {0xc3efe9db, 0x44626b02, 0x79e27c8a, 0x78df30ec,
                                0x715ea49e, 0xc785da0a, 0xe04ef22a, 0xe5c40957};

uint32_t Load32Le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Store32Le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

class Lea final : public BlockCipher {
 public:
  // Needs a key of 16, 24 or 32 bytes, which NewLea ensures: t holds eight words at most, and any
  // word count other than 4 or 6 takes the eight-word branch.
  explicit Lea(std::span<const uint8_t> key) {
    uint32_t t[8];
    const size_t words = key.size() / 4;
    for (size_t i = 0; i < words; ++i) t[i] = Load32Le(key.data() + 4 * i);
    rounds_ = 16 + 2 * static_cast<int>(words);  // 24, 28 or 32
    for (int i = 0; i < rounds_; ++i) {
      uint32_t* rk = rk_[i];
      if (words == 4) {
        const uint32_t d = kDelta[i % 4];
        t[0] = std::rotl(t[0] + std::rotl(d, i), 1);
        t[1] = std::rotl(t[1] + std::rotl(d, i + 1), 3);
        t[2] = std::rotl(t[2] + std::rotl(d, i + 2), 6);
        t[3] = std::rotl(t[3] + std::rotl(d, i + 3), 11);
        // Only four words are new per round; t[1] fills three of the six slots, so the encryption
        // loops need no case for the key size.
        rk[0] = t[0], rk[1] = t[1], rk[2] = t[2], rk[3] = t[1], rk[4] = t[3], rk[5] = t[1];
      } else if (words == 6) {
        const uint32_t d = kDelta[i % 6];
        constexpr int kRot[6] = {1, 3, 6, 11, 13, 17};
        for (int j = 0; j < 6; ++j) rk[j] = t[j] = std::rotl(t[j] + std::rotl(d, i + j), kRot[j]);
      } else {
        const uint32_t d = kDelta[i % 8];
        constexpr int kRot[6] = {1, 3, 6, 11, 13, 17};
        for (int j = 0; j < 6; ++j) {
          // Six of the eight words change per round and the window moves on: round 0 updates words
          // 0 to 5, round 1 words 6, 7, 0, 1, 2, 3.
          uint32_t& w = t[(6 * i + j) % 8];
          rk[j] = w = std::rotl(w + std::rotl(d, i + j), kRot[j]);
        }
      }
    }
    // The schedule steps can be undone, so the last state would give back the key.
    detail::Wipe(t, sizeof t);
  }
  ~Lea() override { detail::Wipe(rk_, sizeof rk_); }

  void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t n) const override {
    // Seven blocks make one call of Encrypt4 and three turns of the loop below. Both paths load
    // their input in full before storing, so out may equal in.
    for (; n >= 4; n -= 4, in += 64, out += 64) Encrypt4(in, out);
    for (size_t b = 0; b < n; ++b, in += 16, out += 16) {
      uint32_t x0 = Load32Le(in), x1 = Load32Le(in + 4), x2 = Load32Le(in + 8), x3 = Load32Le(in + 12);
      for (int i = 0; i < rounds_; ++i) {
        const uint32_t* rk = rk_[i];
        const uint32_t y0 = std::rotl((x0 ^ rk[0]) + (x1 ^ rk[1]), 9);
        const uint32_t y1 = std::rotr((x1 ^ rk[2]) + (x2 ^ rk[3]), 5);
        const uint32_t y2 = std::rotr((x2 ^ rk[4]) + (x3 ^ rk[5]), 3);
        // x3 takes the old x0, so it must be set before x0 is replaced.
        x3 = x0;
        x0 = y0, x1 = y1, x2 = y2;
      }
      Store32Le(out, x0);
      Store32Le(out + 4, x1);
      Store32Le(out + 8, x2);
      Store32Le(out + 12, x3);
    }
  }

 private:
  template <int N>
  static __m128i Rotl(__m128i x) {
    return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
  }

  // Four blocks side by side with SSE2 (every x86-64 processor has it): lane k of word i is word i
  // of block k.
  void Encrypt4(const uint8_t* in, uint8_t* out) const {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
    const __m128i b3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48));
    // Transposes the four blocks: t0 holds words 0 and 1 of blocks 0 and 1, t2 the same of blocks
    // 2 and 3, and their low halves join into word 0 of all four.
    const __m128i t0 = _mm_unpacklo_epi32(b0, b1), t1 = _mm_unpackhi_epi32(b0, b1);
    const __m128i t2 = _mm_unpacklo_epi32(b2, b3), t3 = _mm_unpackhi_epi32(b2, b3);
    __m128i x0 = _mm_unpacklo_epi64(t0, t2), x1 = _mm_unpackhi_epi64(t0, t2);
    __m128i x2 = _mm_unpacklo_epi64(t1, t3), x3 = _mm_unpackhi_epi64(t1, t3);
    for (int i = 0; i < rounds_; ++i) {
      const uint32_t* rk = rk_[i];
      auto key = [rk](int j) { return _mm_set1_epi32(static_cast<int>(rk[j])); };
      const __m128i y0 = Rotl<9>(_mm_add_epi32(_mm_xor_si128(x0, key(0)), _mm_xor_si128(x1, key(1))));
      // Rotl only turns left, so right by 5 becomes left by 27, and right by 3 below becomes left
      // by 29.
      const __m128i y1 = Rotl<27>(_mm_add_epi32(_mm_xor_si128(x1, key(2)), _mm_xor_si128(x2, key(3))));
      const __m128i y2 = Rotl<29>(_mm_add_epi32(_mm_xor_si128(x2, key(4)), _mm_xor_si128(x3, key(5))));
      x3 = x0;
      x0 = y0, x1 = y1, x2 = y2;
    }
    const __m128i u0 = _mm_unpacklo_epi32(x0, x1), u1 = _mm_unpackhi_epi32(x0, x1);
    const __m128i u2 = _mm_unpacklo_epi32(x2, x3), u3 = _mm_unpackhi_epi32(x2, x3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(u0, u2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi64(u0, u2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_unpacklo_epi64(u1, u3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_unpackhi_epi64(u1, u3));
  }

  int rounds_;
  // Rows from rounds_ on are left unset and are not read.
  uint32_t rk_[32][6];
};

common::Result<AeadPtr> NewLeaGcm(std::span<const uint8_t> key, size_t size) {
  // NewLea would take any of the three sizes, so a 32-byte key given to NewLea128Gcm is stopped
  // here.
  if (key.size() != size) return detail::BadKeySize();
  auto lea = NewLea(key);
  if (!lea) return common::Unexpected(lea.error());
  return NewGcm(std::move(*lea));
}

}  // namespace

common::Result<std::unique_ptr<BlockCipher>> NewLea(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return common::Fail("crypto: invalid key size");
  return std::unique_ptr<BlockCipher>(new Lea(key));
}

common::Result<AeadPtr> NewLea128Gcm(std::span<const uint8_t> key) { return NewLeaGcm(key, 16); }
common::Result<AeadPtr> NewLea192Gcm(std::span<const uint8_t> key) { return NewLeaGcm(key, 24); }
common::Result<AeadPtr> NewLea256Gcm(std::span<const uint8_t> key) { return NewLeaGcm(key, 32); }

}  // namespace lib::crypto
