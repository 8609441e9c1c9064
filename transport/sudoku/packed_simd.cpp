#include "transport/sudoku/packed_simd.h"

#include <array>

#include "transport/sudoku/table.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// GCC 12's AVX-512 headers pass an undefined vector as the unused merge operand, which it then reports.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define SUDOKU_PACKED_SIMD 1
#endif

namespace transport::sudoku {

#ifdef SUDOKU_PACKED_SIMD

namespace {

// Byte j of a decoded block: byte 2 - j % 3 of lane j / 3.
constexpr auto kPackOrder = [] {
  std::array<uint8_t, 64> o{};
  for (int j = 0; j < 48; ++j) o[j] = static_cast<uint8_t>((j / 3) * 4 + (2 - j % 3));
  return o;
}();
alignas(64) constexpr std::array<uint8_t, 64> kPackOrderAligned = kPackOrder;

}  // namespace

bool PackedSimdAvailable() {
  static const bool ok = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                         __builtin_cpu_supports("avx512vbmi");
  return ok;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) size_t EncodePackedTriples(const uint8_t* alphabet,
                                                                                  const uint8_t* in,
                                                                                  size_t triples,
                                                                                  uint8_t* out) {
  // Each 32-bit lane gets payload bytes [b1 b0 b2 b1]; the multishift then takes the four 6-bit groups
  // (at bits 10, 4, 22 and 16 of the lane) and the permute maps each group through the alphabet.
  const __m512i spread = _mm512_setr_epi32(
      0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d, 0x10110f10, 0x13141213, 0x16171516,
      0x191a1819, 0x1c1d1b1c, 0x1f201e1f, 0x22232122, 0x25262425, 0x28292728, 0x2b2c2a2b, 0x2e2f2d2e);
  const __m512i shifts = _mm512_set1_epi64(0x3036242a1016040a);
  const __m512i lut = _mm512_loadu_si512(alphabet);
  constexpr __mmask64 k48 = 0x0000FFFFFFFFFFFFull;
  size_t done = 0;
  for (; triples - done >= 16; done += 16, in += 48, out += 64) {
    const __m512i v = _mm512_maskz_loadu_epi8(k48, in);
    const __m512i lanes = _mm512_permutexvar_epi8(spread, v);
    const __m512i groups = _mm512_multishift_epi64_epi8(shifts, lanes);
    _mm512_storeu_si512(out, _mm512_permutexvar_epi8(groups, lut));
  }
  return done;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) size_t DecodePackedBlocks(const uint8_t* values,
                                                                                 const uint8_t* in,
                                                                                 size_t len, uint8_t* out) {
  const __m512i t0 = _mm512_loadu_si512(values);
  const __m512i t1 = _mm512_loadu_si512(values + 64);
  const __m512i t2 = _mm512_loadu_si512(values + 128);
  const __m512i t3 = _mm512_loadu_si512(values + 192);
  // Lane by lane: [g0 g1 g2 g3] -> 24 bits g0..g3 -> its three bytes, most significant first.
  const __m512i pairs = _mm512_set1_epi32(0x01400140);
  const __m512i quads = _mm512_set1_epi32(0x00011000);
  const __m512i pack = _mm512_load_si512(kPackOrderAligned.data());
  constexpr __mmask64 k48 = 0x0000FFFFFFFFFFFFull;
  size_t used = 0;
  for (; len - used >= 64; used += 64, in += 64, out += 48) {
    const __m512i v = _mm512_loadu_si512(in);
    const __m512i low = _mm512_permutex2var_epi8(t0, v, t1);
    const __m512i high = _mm512_permutex2var_epi8(t2, v, t3);
    const __m512i g = _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), low, high);
    if (_mm512_movepi8_mask(g) != 0) break;
    const __m512i twelve = _mm512_maddubs_epi16(g, pairs);
    const __m512i bits24 = _mm512_madd_epi16(twelve, quads);
    _mm512_mask_storeu_epi8(out, k48, _mm512_permutexvar_epi8(pack, bits24));
  }
  return used;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi,popcnt,bmi"))) size_t DecodeCodeRun(const Table& table,
                                                                                       const uint8_t* in,
                                                                                       size_t groups,
                                                                                       uint8_t* out) {
  const uint8_t* dg = table.layout.decodeGroup.data();
  const uint8_t* eg = table.layout.encodeGroup.data();
  const auto& cells = Table::CellGrids();
  const int16_t* values = table.GridValues();
  const __m512i minus_one = _mm512_set1_epi64(-1);
  size_t i = 0;
  for (; i < groups; ++i, in += 4) {
    const uint32_t g0 = dg[in[0]], g1 = dg[in[1]], g2 = dg[in[2]], g3 = dg[in[3]];
    // Only the bytes the layout sends (a byte that is no hint has group 0, whose byte is a hint).
    if ((eg[g0] != in[0]) | (eg[g1] != in[1]) | (eg[g2] != in[2]) | (eg[g3] != in[3])) break;
    const uint64_t set =
        (uint64_t{1} << g0) | (uint64_t{1} << g1) | (uint64_t{1} << g2) | (uint64_t{1} << g3);
    if (_mm_popcnt_u64(set) != 4) break;
    const __m512i v = _mm512_and_si512(
        _mm512_and_si512(_mm512_load_si512(cells[g0].data()), _mm512_load_si512(cells[g1].data())),
        _mm512_and_si512(_mm512_load_si512(cells[g2].data()), _mm512_load_si512(cells[g3].data())));
    // One grid: one word set, and that word a single bit.
    const __mmask8 words = _mm512_test_epi64_mask(v, v);
    const __mmask8 several = _mm512_test_epi64_mask(v, _mm512_add_epi64(v, minus_one));
    if (several != 0 || words == 0 || (words & (words - 1)) != 0) break;
    const uint64_t word = static_cast<uint64_t>(
        _mm_cvtsi128_si64(_mm512_castsi512_si128(_mm512_maskz_compress_epi64(words, v))));
    const int16_t b = values[_tzcnt_u32(words) * 64 + _tzcnt_u64(word)];
    if (b < 0) break;
    out[i] = static_cast<uint8_t>(b);
  }
  return i;
}

#else

bool PackedSimdAvailable() { return false; }
size_t DecodeCodeRun(const Table&, const uint8_t*, size_t, uint8_t*) { return 0; }
size_t EncodePackedTriples(const uint8_t*, const uint8_t*, size_t, uint8_t*) { return 0; }
size_t DecodePackedBlocks(const uint8_t*, const uint8_t*, size_t, uint8_t*) { return 0; }

#endif

}  // namespace transport::sudoku
