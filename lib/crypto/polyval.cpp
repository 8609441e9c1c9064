#include "lib/crypto/polyval.h"

#include <cstring>

#include "lib/crypto/aead_util.h"
#include "lib/crypto/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KORVEX_CLMUL 1
#endif

namespace lib::crypto {

namespace {

uint64_t Load64(const uint8_t* p) {
  return uint64_t(detail::Load32(p)) | uint64_t(detail::Load32(p + 4)) << 32;
}

// a = a * b * x^-128 in POLYVAL's field, one bit of b at a time and without branches on the data:
// add a for each set bit, then divide by x (adding the field polynomial when the low bit is set).
void DotPortable(uint64_t a[2], const uint64_t b[2]) {
  uint64_t rlo = 0, rhi = 0;
  const uint64_t alo = a[0], ahi = a[1];
  for (int i = 0; i < 128; ++i) {
    const uint64_t m = 0 - ((b[i >> 6] >> (i & 63)) & 1);
    rlo ^= m & alo;
    rhi ^= m & ahi;
    const uint64_t odd = 0 - (rlo & 1);
    rlo = (rlo >> 1) | (rhi << 63);
    rhi = (rhi >> 1) ^ (odd & 0xE100000000000000);
  }
  a[0] = rlo;
  a[1] = rhi;
}

#ifdef KORVEX_CLMUL
#define KORVEX_TARGET __attribute__((target("pclmul,sse4.1")))

// The 256-bit carry-less product of a and b, added to (lo, hi).
KORVEX_TARGET inline void MulAdd(__m128i a, __m128i b, __m128i& lo, __m128i& hi) {
  __m128i t1 = _mm_clmulepi64_si128(a, b, 0x00);
  __m128i t4 = _mm_clmulepi64_si128(a, b, 0x11);
  __m128i t2 = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  lo = _mm_xor_si128(lo, _mm_xor_si128(t1, _mm_slli_si128(t2, 8)));
  hi = _mm_xor_si128(hi, _mm_xor_si128(t4, _mm_srli_si128(t2, 8)));
}

// (lo, hi) * x^-128 reduced: two Montgomery folds of the low half.
KORVEX_TARGET inline __m128i Reduce(__m128i lo, __m128i hi) {
  const __m128i poly = _mm_set_epi64x(static_cast<long long>(0xc200000000000000ULL), 1);
  __m128i t = _mm_xor_si128(_mm_shuffle_epi32(lo, 78), _mm_clmulepi64_si128(lo, poly, 0x10));
  t = _mm_xor_si128(_mm_shuffle_epi32(t, 78), _mm_clmulepi64_si128(t, poly, 0x10));
  return _mm_xor_si128(hi, t);
}

KORVEX_TARGET void BlocksClmul(uint64_t s[2], const uint64_t h[4][2], const uint8_t* p, size_t blocks) {
  __m128i acc = _mm_load_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i h1 = _mm_load_si128(reinterpret_cast<const __m128i*>(h[0]));
  const __m128i h2 = _mm_load_si128(reinterpret_cast<const __m128i*>(h[1]));
  const __m128i h3 = _mm_load_si128(reinterpret_cast<const __m128i*>(h[2]));
  const __m128i h4 = _mm_load_si128(reinterpret_cast<const __m128i*>(h[3]));
  // Four blocks per reduction: S' = (S + X1)H^4 + X2 H^3 + X3 H^2 + X4 H.
  for (; blocks >= 4; blocks -= 4, p += 64) {
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    MulAdd(_mm_xor_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), h4, lo, hi);
    MulAdd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), h3, lo, hi);
    MulAdd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), h2, lo, hi);
    MulAdd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), h1, lo, hi);
    acc = Reduce(lo, hi);
  }
  for (; blocks > 0; --blocks, p += 16) {
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    MulAdd(_mm_xor_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), h1, lo, hi);
    acc = Reduce(lo, hi);
  }
  _mm_store_si128(reinterpret_cast<__m128i*>(s), acc);
}
#endif

}  // namespace

Polyval::Polyval(std::span<const uint8_t, 16> h) : clmul_(HaveClmul()) {
  h_[0][0] = Load64(h.data());
  h_[0][1] = Load64(h.data() + 8);
  for (int k = 1; k < 4; ++k) {
    h_[k][0] = h_[k - 1][0];
    h_[k][1] = h_[k - 1][1];
    DotPortable(h_[k], h_[0]);
  }
}

Polyval::~Polyval() {
  detail::Wipe(h_, sizeof h_);
  detail::Wipe(s_, sizeof s_);
}

void Polyval::Blocks(const uint8_t* p, size_t blocks) {
#ifdef KORVEX_CLMUL
  if (clmul_) return BlocksClmul(s_, h_, p, blocks);
#endif
  for (; blocks > 0; --blocks, p += 16) {
    s_[0] ^= Load64(p);
    s_[1] ^= Load64(p + 8);
    DotPortable(s_, h_[0]);
  }
}

void Polyval::Update(std::span<const uint8_t> data) {
  const size_t whole = data.size() / 16;
  if (whole) Blocks(data.data(), whole);
  if (const size_t rest = data.size() % 16) {
    uint8_t last[16] = {};
    std::memcpy(last, data.data() + whole * 16, rest);
    Blocks(last, 1);
    detail::Wipe(last, sizeof last);
  }
}

std::array<uint8_t, 16> Polyval::Sum() const {
  std::array<uint8_t, 16> out;
  detail::Store64(out.data(), s_[0]);
  detail::Store64(out.data() + 8, s_[1]);
  return out;
}

}  // namespace lib::crypto
