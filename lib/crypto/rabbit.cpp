/*
 * Generates the Rabbit keystream and builds an AEAD on it. Next advances eight state words and
 * eight counters, and 16 bytes of keystream are drawn from each new state, either through block_
 * or straight into the output. Xor keeps its place between calls, so a message may be processed in
 * pieces of different lengths. The AEAD sets up a new cipher for each message and spends the first
 * 32 keystream bytes on the Poly1305 key, so a nonce must not be repeated under one key.
 */
#include "lib/crypto/rabbit.h"

#include <sodium.h>

#include <algorithm>

#include "lib/crypto/aead_util.h"
#include "lib/crypto/poly1305.h"

namespace lib::crypto {

namespace {

using detail::Load32;

// n must be 1 to 31, since n = 0 would shift a 32-bit value by 32, which is undefined.
inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// The g function: the upper and lower halves of the 64-bit square, XORed.
inline uint32_t G(uint32_t x, uint32_t c) {
  // The sum wraps at 32 bits before it is widened, as the cipher requires: 0xffffffff + 2 squares
  // as 1.
  const uint64_t u = x + c;
  const uint64_t sq = u * u;
  return uint32_t(sq ^ (sq >> 32));
}

constexpr uint32_t kA[8] = {0x4D34D34D, 0xD34D34D3, 0x34D34D34, 0x4D34D34D,
                            0xD34D34D3, 0x34D34D34, 0x4D34D34D, 0xD34D34D3};

}  // namespace

Rabbit::Rabbit(std::span<const uint8_t, kRabbitKeySize> key) {
  const uint32_t k0 = Load32(key.data()), k1 = Load32(key.data() + 4), k2 = Load32(key.data() + 8),
                 k3 = Load32(key.data() + 12);
  x_ = {k0, (k3 << 16) | (k2 >> 16), k1, (k0 << 16) | (k3 >> 16),
        k2, (k1 << 16) | (k0 >> 16), k3, (k2 << 16) | (k1 >> 16)};
  c_ = {Rotl(k2, 16), (k0 & 0xFFFF0000) | (k1 & 0xFFFF), Rotl(k3, 16), (k1 & 0xFFFF0000) | (k2 & 0xFFFF),
        Rotl(k0, 16), (k2 & 0xFFFF0000) | (k3 & 0xFFFF), Rotl(k1, 16), (k3 & 0xFFFF0000) | (k0 & 0xFFFF)};
  carry_ = 0;
  // Four rounds spread the key through the state before the counters are mixed with it below.
  for (int i = 0; i < 4; ++i) Next();
  for (int i = 0; i < 8; ++i) c_[i] ^= x_[(i + 4) & 7];
}

Rabbit::Rabbit(std::span<const uint8_t, kRabbitKeySize> key, std::span<const uint8_t, kRabbitIvSize> iv)
    : Rabbit(key) {
  const uint32_t i0 = Load32(iv.data()), i2 = Load32(iv.data() + 4);
  // Both words are spliced from halves of the other two: i0 = 0x11112222 and i2 = 0x33334444 give
  // i1 = 0x33331111 and i3 = 0x44442222.
  const uint32_t i1 = (i0 >> 16) | (i2 & 0xFFFF0000), i3 = (i2 << 16) | (i0 & 0x0000FFFF);
  const uint32_t mix[4] = {i0, i1, i2, i3};
  for (int i = 0; i < 8; ++i) c_[i] ^= mix[i & 3];
  for (int i = 0; i < 4; ++i) Next();
}

Rabbit::~Rabbit() {
  detail::Wipe(x_.data(), sizeof x_);
  detail::Wipe(c_.data(), sizeof c_);
  detail::Wipe(block_.data(), block_.size());
  carry_ = 0;
}

void Rabbit::Next() {
  for (int i = 0; i < 8; ++i) {
    // The sum stays below 2^33, so the carry is 0 or 1. The carry out of the last counter is kept
    // in carry_ and enters the first one in the next round.
    const uint64_t t = uint64_t(c_[i]) + kA[i] + carry_;
    c_[i] = uint32_t(t);
    carry_ = uint32_t(t >> 32);
  }
  uint32_t g[8];
  // All eight g values are taken from the old state before any word of x_ is replaced.
  for (int i = 0; i < 8; ++i) g[i] = G(x_[i], c_[i]);
  x_[0] = g[0] + Rotl(g[7], 16) + Rotl(g[6], 16);
  x_[1] = g[1] + Rotl(g[0], 8) + g[7];
  x_[2] = g[2] + Rotl(g[1], 16) + Rotl(g[0], 16);
  x_[3] = g[3] + Rotl(g[2], 8) + g[1];
  x_[4] = g[4] + Rotl(g[3], 16) + Rotl(g[2], 16);
  x_[5] = g[5] + Rotl(g[4], 8) + g[3];
  x_[6] = g[6] + Rotl(g[5], 16) + Rotl(g[4], 16);
  x_[7] = g[7] + Rotl(g[6], 8) + g[5];
}

void Rabbit::Extract() {
  Next();
  detail::Store32(block_.data(), x_[0] ^ (x_[5] >> 16) ^ (x_[3] << 16));
  detail::Store32(block_.data() + 4, x_[2] ^ (x_[7] >> 16) ^ (x_[5] << 16));
  detail::Store32(block_.data() + 8, x_[4] ^ (x_[1] >> 16) ^ (x_[7] << 16));
  detail::Store32(block_.data() + 12, x_[6] ^ (x_[3] >> 16) ^ (x_[1] << 16));
  used_ = 0;
}

void Rabbit::Xor(std::span<const uint8_t> in_span, std::span<uint8_t> out_span) {
  const size_t n = std::min(in_span.size(), out_span.size());
  const uint8_t* in = in_span.data();
  uint8_t* out = out_span.data();
  size_t i = 0;
  while (i < n && used_ < block_.size()) out[i] = in[i] ^ block_[used_++], ++i;
  // The request fitted in the buffered block, whose remaining bytes stay for the next call.
  if (i == n) return;
  for (; n - i >= block_.size(); i += block_.size()) {
    Next();
    // Whole blocks a word at a time; the keystream words are little-endian as Extract stores them.
    const uint32_t w[4] = {x_[0] ^ (x_[5] >> 16) ^ (x_[3] << 16), x_[2] ^ (x_[7] >> 16) ^ (x_[5] << 16),
                           x_[4] ^ (x_[1] >> 16) ^ (x_[7] << 16), x_[6] ^ (x_[3] >> 16) ^ (x_[1] << 16)};
    // Each input word is loaded before its output word is stored, which allows in-place use.
    for (int j = 0; j < 4; ++j) detail::Store32(out + i + 4 * j, detail::Load32(in + i + 4 * j) ^ w[j]);
  }
  // The loop above bypasses block_, whose bytes are already spent, so it is marked used up. After
  // 40 bytes from a fresh cipher, two blocks went out directly and eight bytes of a third remain.
  used_ = block_.size();
  if (i < n) Extract();
  while (i < n) out[i] = in[i] ^ block_[used_++], ++i;
}

namespace {

class RabbitPoly final : public Aead {
 public:
  explicit RabbitPoly(std::span<const uint8_t> key) { std::copy_n(key.data(), key_.size(), key_.data()); }
  ~RabbitPoly() override { detail::Wipe(key_.data(), key_.size()); }

  size_t NonceSize() const override { return kRabbitIvSize; }
  size_t TagSize() const override { return kPoly1305TagSize; }

  common::Result<void> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                            std::span<const uint8_t> plain, std::span<uint8_t> out) override {
    // Also needed before nonce.first below, which requires at least that many bytes.
    if (auto ok = detail::CheckSeal(kRabbitIvSize, kPoly1305TagSize, nonce, plain, out); !ok) return ok;
    const size_t n = plain.size();
    Rabbit r(key_, nonce.first<kRabbitIvSize>());
    std::array<uint8_t, kPoly1305KeySize> otk{};
    // XORing zeros yields the keystream itself, here its first two blocks; the message continues
    // from byte 32.
    r.Xor(otk, otk);
    r.Xor(plain, out.first(n));
    // The tag covers the ciphertext, so it is computed after the encryption.
    Rfc8439Tag(otk, aad, out.first(n), out.subspan(n).first<kPoly1305TagSize>());
    detail::Wipe(otk.data(), otk.size());
    return {};
  }

  common::Result<size_t> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                              std::span<const uint8_t> sealed, std::span<uint8_t> out) override {
    auto checked = detail::CheckOpen(kRabbitIvSize, kPoly1305TagSize, nonce, sealed, out);
    if (!checked) return checked;
    const size_t n = *checked;
    Rabbit r(key_, nonce.first<kRabbitIvSize>());
    std::array<uint8_t, kPoly1305KeySize> otk{};
    r.Xor(otk, otk);
    std::array<uint8_t, kPoly1305TagSize> tag;
    Rfc8439Tag(otk, aad, sealed.first(n), tag);
    detail::Wipe(otk.data(), otk.size());
    // The ciphertext is decrypted only once its tag has verified.
    if (!detail::TagEqual(tag.data(), sealed.data() + n, tag.size())) return common::Fail(ErrOpen);
    r.Xor(sealed.first(n), out.first(n));
    return n;
  }

 private:
  std::array<uint8_t, kRabbitKeySize> key_;
};

}  // namespace

common::Result<AeadPtr> NewRabbitPoly1305(std::span<const uint8_t> key) {
  // The constructor copies 16 bytes without looking at the span's size, so this check must come
  // first.
  if (key.size() != kRabbitKeySize) return detail::BadKeySize();
  // sodium_init returns 1 when it has already run, so only a negative result is a failure.
  if (sodium_init() < 0) return common::Fail("crypto: libsodium unavailable");
  return AeadPtr(std::make_unique<RabbitPoly>(key));
}

}  // namespace lib::crypto
