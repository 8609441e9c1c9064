/*
 * Provides the portable AES round and the switch that decides between it and AES-NI. The S-box
 * works on eight bytes packed in a 64-bit word, so a round substitutes two such words, then moves
 * to single bytes for the row shift and column mix.
 */
#include "lib/crypto/aes_round.h"

#include <atomic>

namespace lib::crypto::aes_round {

namespace {

// Independent of the processor check, so clearing it cannot enable AES-NI where it is absent.
std::atomic<bool> aes_ni_disabled{false};

constexpr uint64_t kLanes = 0x0101010101010101ULL;

// Eight GF(2^8) products at once, one per byte, modulo x^8 + x^4 + x^3 + x + 1; no branch or table
// depends on the data.
uint64_t MulLanes(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) {
    // Spreads bit i of each byte of b into 0x00 or 0xff, selecting that byte of a without a
    // branch.
    r ^= a & (((b >> i) & kLanes) * 0xff);
    const uint64_t carry = (a >> 7) & kLanes;
    // Top bits are masked off first, or the shift would carry them into the next byte.
    a = ((a & 0x7f7f7f7f7f7f7f7fULL) << 1) ^ (carry * 0x1b);
  }
  return r;
}

uint64_t RotlLanes(uint64_t b, int n) {
  // For n = 1 the masks are 0xfe and 0x01 per byte, removing bits that crossed from a neighbour.
  const uint64_t left = kLanes * ((0xffu << n) & 0xffu);
  const uint64_t right = kLanes * (0xffu >> (8 - n));
  return ((b << n) & left) | ((b >> (8 - n)) & right);
}

// The AES S-box of eight bytes: the inverse (x^254, so 0 stays 0), then the affine map.
uint64_t SubLanes(uint64_t x) {
  const uint64_t x2 = MulLanes(x, x);
  const uint64_t x3 = MulLanes(x2, x);
  const uint64_t x6 = MulLanes(x3, x3);
  const uint64_t x12 = MulLanes(x6, x6);
  const uint64_t x15 = MulLanes(x12, x3);
  const uint64_t x30 = MulLanes(x15, x15);
  const uint64_t x60 = MulLanes(x30, x30);
  const uint64_t x120 = MulLanes(x60, x60);
  const uint64_t x126 = MulLanes(x120, x6);
  const uint64_t x252 = MulLanes(x126, x126);
  const uint64_t inv = MulLanes(x252, x2);
  return inv ^ RotlLanes(inv, 1) ^ RotlLanes(inv, 2) ^ RotlLanes(inv, 3) ^ RotlLanes(inv, 4) ^
         (kLanes * 0x63);
}

uint8_t Times2(uint8_t b) { return static_cast<uint8_t>((b << 1) ^ (0x1b & -(b >> 7))); }

}  // namespace

bool UseAesNi() {
  static const bool have = __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3");
  return have && !aes_ni_disabled.load(std::memory_order_relaxed);
}

void DisableAesNiForTesting(bool disable) { aes_ni_disabled.store(disable, std::memory_order_relaxed); }

SoftBlock SoftRoundOf(SoftBlock s, SoftBlock k) {
  s.w[0] = SubLanes(s.w[0]);
  s.w[1] = SubLanes(s.w[1]);
  uint8_t a[16], b[16];
  SoftAes::Store(a, s);
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) b[r + 4 * c] = a[r + 4 * ((c + r) % 4)];
  }
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = b + 4 * c;
    const uint8_t all = col[0] ^ col[1] ^ col[2] ^ col[3];
    // Saved because col[0] is overwritten before the last row needs it.
    const uint8_t c0 = col[0];
    col[0] ^= all ^ Times2(col[0] ^ col[1]);
    col[1] ^= all ^ Times2(col[1] ^ col[2]);
    col[2] ^= all ^ Times2(col[2] ^ col[3]);
    col[3] ^= all ^ Times2(col[3] ^ c0);
  }
  return SoftAes::Xor(SoftAes::Load(b), k);
}

}  // namespace lib::crypto::aes_round
