/*
 * Generates ChaCha keystream four blocks at a time and builds an AEAD on it, with Poly1305 for the
 * tag. Key and nonce are laid out once per message in a 16-word state; the block counter is passed
 * separately, so the same state yields block 0 for the one-time tag key and the blocks from 1 on
 * for the text. Sealing encrypts and then tags the ciphertext, while opening checks the tag before
 * it decrypts. Key material in local buffers is wiped after use.
 */
#include "lib/crypto/chacha.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "lib/crypto/aead_util.h"
#include "lib/crypto/poly1305.h"

namespace lib::crypto {

namespace {

using detail::Load32;
using detail::Store32;

// Four blocks side by side, one lane each: the compiler maps these onto the vector unit.
using Lanes = uint32_t __attribute__((vector_size(16)));
constexpr size_t kBlock = 64;
constexpr size_t kWide = 4 * kBlock;

// n has to stay between 1 and 31, since 0 would shift by the full 32 bits. For example, 0x80000001
// rotated by 8 gives 0x00000180 in its lane.
inline Lanes Rotl(Lanes v, int n) { return (v << n) | (v >> (32 - n)); }

inline void Quarter(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
  a += b, d ^= a, d = Rotl(d, 16);
  c += d, b ^= c, b = Rotl(b, 12);
  a += b, d ^= a, d = Rotl(d, 8);
  c += d, b ^= c, b = Rotl(b, 7);
}

// Four keystream blocks, counters counter .. counter+3, into out.
void Blocks4(const uint32_t in[16], uint32_t counter, int rounds, uint8_t out[kWide]) {
  Lanes x[16];
  for (int i = 0; i < 16; ++i) x[i] = Lanes{in[i], in[i], in[i], in[i]};
  // The lanes differ in this word alone. It replaces whatever the state holds at index 12.
  x[12] = Lanes{counter, counter + 1, counter + 2, counter + 3};
  Lanes start[16];
  // The input words are added back after the rounds. The rounds can be run backwards, so without
  // this sum the keystream would give away the key.
  std::copy(x, x + 16, start);
  // One pass is two rounds, first down the columns and then along the diagonals, so 8 rounds take
  // four passes.
  for (int r = 0; r < rounds; r += 2) {
    Quarter(x[0], x[4], x[8], x[12]);
    Quarter(x[1], x[5], x[9], x[13]);
    Quarter(x[2], x[6], x[10], x[14]);
    Quarter(x[3], x[7], x[11], x[15]);
    Quarter(x[0], x[5], x[10], x[15]);
    Quarter(x[1], x[6], x[11], x[12]);
    Quarter(x[2], x[7], x[8], x[13]);
    Quarter(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) {
    const Lanes v = x[i] + start[i];
    // Lane l becomes block l: word 5 of lane 2 lands at byte 2 * 64 + 4 * 5 = 148.
    for (int l = 0; l < 4; ++l) Store32(out + l * kBlock + 4 * i, v[l]);
  }
  detail::Wipe(x, sizeof x);
  detail::Wipe(start, sizeof start);
}

void InitState(uint32_t s[16], const uint8_t* key, const uint8_t* nonce) {
  s[0] = 0x61707865;
  s[1] = 0x3320646e;
  s[2] = 0x79622d32;
  s[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) s[4 + i] = Load32(key + 4 * i);
  s[12] = 0;
  for (int i = 0; i < 3; ++i) s[13 + i] = Load32(nonce + 4 * i);
}

// Each call starts at a block boundary and drops unused keystream: 300 bytes take one batch of 256
// and 44 bytes of a second. A message split over several calls must therefore be cut at multiples
// of 64, with the counter moved on to match.
void XorStream(const uint32_t s[16], uint32_t counter, int rounds, const uint8_t* in, uint8_t* out,
               size_t n) {
  alignas(16) uint8_t ks[kWide];
  while (n > 0) {
    Blocks4(s, counter, rounds, ks);
    const size_t step = std::min(n, kWide);
    for (size_t i = 0; i < step; ++i) out[i] = in[i] ^ ks[i];
    in += step;
    out += step;
    n -= step;
    counter += 4;
  }
  detail::Wipe(ks, sizeof ks);
}

// Messages stay below 2^32 blocks of keystream after the one that keys Poly1305.
constexpr uint64_t kMaxMessage = (uint64_t{1} << 32) * kBlock - kBlock;

class ChachaPoly final : public Aead {
 public:
  // Copies 32 bytes whatever the span's length, so the factory checks the key size first.
  ChachaPoly(std::span<const uint8_t> key, int rounds) : rounds_(rounds) {
    std::copy_n(key.data(), key_.size(), key_.data());
  }
  ~ChachaPoly() override { detail::Wipe(key_.data(), key_.size()); }

  size_t NonceSize() const override { return kChachaNonceSize; }
  size_t TagSize() const override { return kPoly1305TagSize; }

  common::Result<void> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                            std::span<const uint8_t> plain, std::span<uint8_t> out) override {
    if (auto ok = detail::CheckSeal(kChachaNonceSize, kPoly1305TagSize, nonce, plain, out); !ok) return ok;
    // Counters 1 to 2^32 - 1 are left for the text. One block more would wrap to 0 and expose the
    // keystream that keys the tag.
    if (plain.size() > kMaxMessage) return common::Fail("crypto: message too long");
    const size_t n = plain.size();
    uint32_t s[16];
    InitState(s, key_.data(), nonce.data());
    std::array<uint8_t, kPoly1305KeySize> otk;
    OneTimeKey(s, otk);
    XorStream(s, 1, rounds_, plain.data(), out.data(), n);
    // The tag covers the ciphertext, so this must follow XorStream. For 100 bytes of plaintext,
    // out holds ciphertext in bytes 0 to 99 and the tag in 100 to 115.
    Rfc8439Tag(otk, aad, out.first(n), out.subspan(n).first<kPoly1305TagSize>());
    detail::Wipe(s, sizeof s);
    detail::Wipe(otk.data(), otk.size());
    return {};
  }

  common::Result<size_t> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                              std::span<const uint8_t> sealed, std::span<uint8_t> out) override {
    auto checked = detail::CheckOpen(kChachaNonceSize, kPoly1305TagSize, nonce, sealed, out);
    if (!checked) return checked;
    const size_t n = *checked;
    // A length that Seal would refuse is reported like a wrong tag.
    if (n > kMaxMessage) return common::Fail(ErrOpen);
    uint32_t s[16];
    InitState(s, key_.data(), nonce.data());
    std::array<uint8_t, kPoly1305KeySize> otk;
    OneTimeKey(s, otk);
    std::array<uint8_t, kPoly1305TagSize> tag;
    Rfc8439Tag(otk, aad, sealed.first(n), tag);
    detail::Wipe(otk.data(), otk.size());
    // The ciphertext is decrypted only once its tag has verified.
    if (!detail::TagEqual(tag.data(), sealed.data() + n, tag.size())) {
      detail::Wipe(s, sizeof s);
      return common::Fail(ErrOpen);
    }
    XorStream(s, 1, rounds_, sealed.data(), out.data(), n);
    detail::Wipe(s, sizeof s);
    return n;
  }

 private:
  // Takes the first 32 bytes of block 0; the rest of the batch is wiped unused.
  void OneTimeKey(const uint32_t s[16], std::array<uint8_t, kPoly1305KeySize>& otk) const {
    alignas(16) uint8_t block[kWide];
    Blocks4(s, 0, rounds_, block);
    std::copy_n(block, otk.size(), otk.data());
    detail::Wipe(block, sizeof block);
  }

  int rounds_;
  std::array<uint8_t, kChachaKeySize> key_;
};

}  // namespace

void ChachaXor(std::span<const uint8_t, kChachaKeySize> key, std::span<const uint8_t, kChachaNonceSize> nonce,
               uint32_t counter, int rounds, std::span<const uint8_t> in, std::span<uint8_t> out) {
  uint32_t s[16];
  InitState(s, key.data(), nonce.data());
  // The shorter span sets the length, so neither is overrun.
  XorStream(s, counter, rounds, in.data(), out.data(), std::min(in.size(), out.size()));
  detail::Wipe(s, sizeof s);
}

common::Result<AeadPtr> NewChachaPoly1305(std::span<const uint8_t> key, int rounds) {
  if (key.size() != kChachaKeySize) return detail::BadKeySize();
  // Blocks4 counts rounds in pairs, so 7 would run as 8. With 0 the keystream would be the input
  // words doubled, key included.
  if (rounds <= 0 || rounds % 2 != 0) return common::Fail("crypto: invalid ChaCha round count");
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return common::Fail("crypto: libsodium unavailable");
  return AeadPtr(std::make_unique<ChachaPoly>(key, rounds));
}

common::Result<AeadPtr> NewChacha8Poly1305(std::span<const uint8_t> key) { return NewChachaPoly1305(key, 8); }

}  // namespace lib::crypto
