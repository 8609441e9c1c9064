/*
 * Turns a bare 128-bit block cipher into an AEAD: counter mode for the text, and a polynomial hash
 * over associated data and ciphertext for the tag. Seal encrypts first and then hashes the
 * ciphertext it wrote, while Open hashes the received ciphertext and decrypts only once the tag
 * matches. Ghash picks one of two multiplications when it is built and keeps its key and digest in
 * the byte order of that choice, so the choice is fixed for the object's life. The running digest
 * sits in the Gcm object, so one object must not serve two calls at once.
 */
#include "lib/crypto/gcm.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "lib/crypto/aead_util.h"

namespace lib::crypto {

namespace gcm {

namespace {

// Relaxed order is enough, since the flag guards no other data.
std::atomic<bool> clmul_disabled{false};

// The processor is probed once, on the first call, while the flag is read each time. SSSE3 is
// required beside PCLMULQDQ for the shuffle in ByteSwap.
bool UseClmul() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return have && !clmul_disabled.load(std::memory_order_relaxed);
}

uint64_t Load64Be(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void Store64Be(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// y = (y ^ x) * h in GCM's bit order, one bit at a time with masks instead of branches.
void MulPortable(uint64_t& yh, uint64_t& yl, uint64_t hh, uint64_t hl) {
  uint64_t zh = 0, zl = 0, vh = hh, vl = hl;
  for (int i = 0; i < 128; ++i) {
    // The top bit of yh comes first: i = 0 reads yh >> 63, i = 63 reads yh >> 0, and i = 64 goes
    // on with yl >> 63.
    const uint64_t bit = i < 64 ? yh >> (63 - i) : yl >> (127 - i);
    // 0 - 1 is all ones and 0 - 0 is zero, so v is added or not without a branch on secret bits.
    const uint64_t m = 0 - (bit & 1);
    zh ^= vh & m;
    zl ^= vl & m;
    // Multiplying v by x is a right shift in this bit order. The bit that drops off the low end is
    // folded back into the top of vh, so it must be saved before the shift, and vl must take its
    // new top bit before vh changes.
    const uint64_t carry = 0 - (vl & 1);
    vl = vl >> 1 | vh << 63;
    vh = vh >> 1 ^ (0xe100000000000000ULL & carry);
  }
  yh = zh;
  yl = zl;
}

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("pclmul,ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("pclmul,ssse3")
#endif

// _mm_set_epi8 lists byte 15 first, so byte 15 of the result takes byte 0 of x. Swapping twice
// restores the input, which lets ToClmulOrder serve in both directions.
__m128i ByteSwap(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// The product of two byte-reversed field elements: the 256-bit carry-less product, shifted one bit
// for GCM's reflected order, then reduced modulo x^128 + x^7 + x^2 + x + 1.
__m128i MulClmul(__m128i a, __m128i b) {
  __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  // The cross products straddle the two halves: the low 64 bits of their sum belong in the top of
  // lo, the high 64 bits in the bottom of hi.
  __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));

  // SSE2 has no one-bit shift of a whole register, so each 32-bit lane's top bit is saved and
  // moved to the next lane. The one from lo's last lane enters hi through cross, which must be
  // taken before lo_carry is shifted.
  __m128i lo_carry = _mm_srli_epi32(lo, 31);
  __m128i hi_carry = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i cross = _mm_srli_si128(lo_carry, 12);
  hi_carry = _mm_slli_si128(hi_carry, 4);
  lo_carry = _mm_slli_si128(lo_carry, 4);
  lo = _mm_or_si128(lo, lo_carry);
  hi = _mm_or_si128(_mm_or_si128(hi, hi_carry), cross);

  // Left shifts by 31, 30 and 25 are 32 minus 1, 2 and 7: they catch the bits that the lane-wise
  // right shifts below would drop.
  __m128i t =
      _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  const __m128i t_high = _mm_srli_si128(t, 4);
  t = _mm_slli_si128(t, 12);
  lo = _mm_xor_si128(lo, t);
  __m128i u =
      _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
  u = _mm_xor_si128(u, t_high);
  lo = _mm_xor_si128(lo, u);
  return _mm_xor_si128(hi, lo);
}

// y and h must be 16-byte aligned and already byte-reversed; p may have any alignment.
void BlocksClmul(uint8_t y[16], const uint8_t h[16], const uint8_t* p, size_t n) {
  const __m128i hk = _mm_load_si128(reinterpret_cast<const __m128i*>(h));
  __m128i acc = _mm_load_si128(reinterpret_cast<const __m128i*>(y));
  for (size_t i = 0; i < n; ++i, p += 16) {
    const __m128i x = ByteSwap(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    acc = MulClmul(_mm_xor_si128(acc, x), hk);
  }
  _mm_store_si128(reinterpret_cast<__m128i*>(y), acc);
}

void ToClmulOrder(uint8_t b[16]) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(b), ByteSwap(_mm_loadu_si128(reinterpret_cast<__m128i*>(b))));
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace

// Affects only Ghash objects built afterwards, as each keeps its choice in clmul_.
void DisableClmulForTesting(bool disable) { clmul_disabled.store(disable, std::memory_order_relaxed); }

Ghash::Ghash(const uint8_t h[16]) : clmul_(UseClmul()) {
  std::memcpy(h_, h, 16);
  // Read from h rather than h_, so the halves are unaffected by the reversal of h_ below.
  hh_ = Load64Be(h);
  hl_ = Load64Be(h + 8);
  if (clmul_) ToClmulOrder(h_);
  Reset();
}

Ghash::~Ghash() {
  detail::Wipe(h_, sizeof h_);
  detail::Wipe(y_, sizeof y_);
  detail::Wipe(&hh_, sizeof hh_);
  detail::Wipe(&hl_, sizeof hl_);
}

// Zero is the same in both byte orders, so neither path needs a conversion.
void Ghash::Reset() { std::memset(y_, 0, sizeof y_); }

void Ghash::Blocks(const uint8_t* p, size_t n) {
  if (clmul_) {
    BlocksClmul(y_, h_, p, n);
    return;
  }
  uint64_t yh = Load64Be(y_), yl = Load64Be(y_ + 8);
  for (size_t i = 0; i < n; ++i, p += 16) {
    yh ^= Load64Be(p);
    yl ^= Load64Be(p + 8);
    MulPortable(yh, yl, hh_, hl_);
  }
  Store64Be(y_, yh);
  Store64Be(y_ + 8, yl);
}

// Padding is applied at the end of each call, so one part of a message must come in one call: 20
// bytes give a full block and one of 4 bytes plus 12 zeros. Empty data absorbs nothing.
void Ghash::Update(std::span<const uint8_t> data) {
  const size_t full = data.size() / 16;
  if (full) Blocks(data.data(), full);
  if (const size_t rest = data.size() % 16) {
    uint8_t last[16] = {};
    std::memcpy(last, data.data() + full * 16, rest);
    Blocks(last, 1);
  }
}

void Ghash::Final(uint64_t aad_bytes, uint64_t text_bytes, uint8_t out[16]) {
  uint8_t lengths[16];
  // Lengths are hashed in bits, so 20 bytes go in as 160.
  Store64Be(lengths, aad_bytes * 8);
  Store64Be(lengths + 8, text_bytes * 8);
  Blocks(lengths, 1);
  std::memcpy(out, y_, 16);
  detail::Wipe(y_, sizeof y_);
  if (clmul_) ToClmulOrder(out);
}

}  // namespace gcm

namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
// Counter blocks made per call of the block cipher.
constexpr size_t kBatch = 8;
// The 32-bit block counter covers 2^32 - 2 blocks of text.
constexpr uint64_t kMaxText = ((uint64_t{1} << 32) - 2) * 16;

class Gcm final : public Aead {
 public:
  explicit Gcm(std::unique_ptr<BlockCipher> cipher) : cipher_(std::move(cipher)), ghash_(HashKey(*cipher_)) {}

  size_t NonceSize() const override { return kNonce; }
  size_t TagSize() const override { return kTag; }

  common::Result<void> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                            std::span<const uint8_t> plain, std::span<uint8_t> out) override {
    if (auto ok = detail::CheckSeal(kNonce, kTag, nonce, plain, out); !ok) return ok;
    if (plain.size() > kMaxText) return common::Fail("crypto: message too long");
    const size_t n = plain.size();
    Ctr(nonce, plain.data(), out.data(), n);
    Tag(nonce, aad, out.first(n), out.data() + n);
    return {};
  }

  common::Result<size_t> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                              std::span<const uint8_t> sealed, std::span<uint8_t> out) override {
    auto checked = detail::CheckOpen(kNonce, kTag, nonce, sealed, out);
    if (!checked) return checked;
    const size_t n = *checked;
    if (n > kMaxText) return common::Fail(ErrOpen);
    uint8_t tag[kTag];
    Tag(nonce, aad, sealed.first(n), tag);
    // The tag is checked before anything is decrypted.
    if (!detail::TagEqual(tag, sealed.data() + n, kTag)) return detail::Refuse(out.data(), n);
    Ctr(nonce, sealed.data(), out.data(), n);
    return n;
  }

 private:
  // The hash key is the encryption of a zero block, done in place.
  static std::array<uint8_t, 16> HashKey(const BlockCipher& cipher) {
    std::array<uint8_t, 16> h{};
    cipher.EncryptBlocks(h.data(), h.data(), 1);
    return h;
  }

  // Ghash takes a pointer; the array above lives only through construction.
  struct HashKeyed : gcm::Ghash {
    // By now the base has copied the key, so the by-value parameter can be wiped.
    explicit HashKeyed(std::array<uint8_t, 16> h) : gcm::Ghash(h.data()) { detail::Wipe(h.data(), 16); }
  };

  static void Counter(std::span<const uint8_t> nonce, uint32_t count, uint8_t block[16]) {
    std::memcpy(block, nonce.data(), kNonce);
    block[12] = static_cast<uint8_t>(count >> 24);
    block[13] = static_cast<uint8_t>(count >> 16);
    block[14] = static_cast<uint8_t>(count >> 8);
    block[15] = static_cast<uint8_t>(count);
  }

  // Counter mode from block 2 (block 1 masks the tag); in and out may be the same buffer.
  void Ctr(std::span<const uint8_t> nonce, const uint8_t* in, uint8_t* out, size_t n) const {
    alignas(16) uint8_t stream[kBatch * 16];
    // With at most kMaxText bytes the last block gets 2^32 - 1, so the counter does not come round
    // to the tag's block 1.
    uint32_t count = 2;
    for (size_t off = 0; off < n; off += sizeof stream) {
      // For n = 130 the first pass covers 128 bytes in 8 blocks, the second 2 bytes with one
      // block.
      const size_t len = std::min(sizeof stream, n - off);
      const size_t blocks = (len + 15) / 16;
      for (size_t b = 0; b < blocks; ++b) Counter(nonce, count++, stream + 16 * b);
      cipher_->EncryptBlocks(stream, stream, blocks);
      for (size_t i = 0; i < len; ++i) out[off + i] = in[off + i] ^ stream[i];
    }
    detail::Wipe(stream, sizeof stream);
  }

  void Tag(std::span<const uint8_t> nonce, std::span<const uint8_t> aad, std::span<const uint8_t> text,
           uint8_t tag[kTag]) {
    ghash_.Reset();
    // Two calls, so that aad and text are each padded to a block boundary.
    ghash_.Update(aad);
    ghash_.Update(text);
    uint8_t s[16], mask[16];
    ghash_.Final(aad.size(), text.size(), s);
    Counter(nonce, 1, mask);
    cipher_->EncryptBlocks(mask, mask, 1);
    for (size_t i = 0; i < kTag; ++i) tag[i] = s[i] ^ mask[i];
    detail::Wipe(s, sizeof s);
    detail::Wipe(mask, sizeof mask);
  }

  // Declared before ghash_, because members are initialised in this order and the hash key is made
  // with cipher_.
  std::unique_ptr<BlockCipher> cipher_;
  HashKeyed ghash_;
};

}  // namespace

AeadPtr NewGcm(std::unique_ptr<BlockCipher> cipher) { return std::make_unique<Gcm>(std::move(cipher)); }

}  // namespace lib::crypto
