// One AES round (SubBytes, ShiftRows, MixColumns, then the round key added: the AESENC step) for the
// AEADs built from AES rounds rather than from AES itself (AEZ, Deoxys-II). Two implementations
// with one face, so an algorithm is written once as a template over them: AES-NI, and a portable
// one whose S-box is computed (inversion in GF(2^8)) instead of looked up, so that it takes the same
// time for every input. Entry points that use AesNi carry __attribute__((target("aes,ssse3"),
// flatten)) so the template inlines into them.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace lib::crypto::aes_round {

// Whether the processor has AES-NI and SSSE3, and they have not been turned off for a test.
bool UseAesNi();
// Tests run the portable rounds on a machine with AES-NI; ciphers made afterwards use them.
void DisableAesNiForTesting(bool disable);

// Bytes in memory order; byte r + 4c is row r of column c, as AES lays out its state.
struct SoftBlock {
  uint64_t w[2];
};

// One round on a state in place: out = MixColumns(ShiftRows(SubBytes(s))) ^ k.
SoftBlock SoftRoundOf(SoftBlock s, SoftBlock k);

struct SoftAes {
  using Block = SoftBlock;
  static Block Load(const uint8_t* p) {
    Block b;
    std::memcpy(b.w, p, 16);
    return b;
  }
  static void Store(uint8_t* p, Block b) { std::memcpy(p, b.w, 16); }
  static Block Zero() { return Block{{0, 0}}; }
  static Block Xor(Block a, Block b) { return Block{{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1]}}; }
  static Block Round(Block s, Block k) { return SoftRoundOf(s, k); }
  // out[i] = in[perm[i]].
  static Block Permute(Block in, const uint8_t perm[16]) {
    uint8_t a[16], b[16];
    Store(a, in);
    for (int i = 0; i < 16; ++i) b[i] = a[perm[i]];
    return Load(b);
  }
};

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("aes,ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("aes,ssse3")
#endif
struct AesNi {
  using Block = __m128i;
  static Block Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void Store(uint8_t* p, Block b) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b); }
  static Block Zero() { return _mm_setzero_si128(); }
  static Block Xor(Block a, Block b) { return _mm_xor_si128(a, b); }
  static Block Round(Block s, Block k) { return _mm_aesenc_si128(s, k); }
  static Block Permute(Block in, const uint8_t perm[16]) {
    return _mm_shuffle_epi8(in, _mm_loadu_si128(reinterpret_cast<const __m128i*>(perm)));
  }
};
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace lib::crypto::aes_round
