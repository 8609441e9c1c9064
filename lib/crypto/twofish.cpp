// Twofish (Schneier et al., 1998): the q permutations built from their 4-bit tables, the key-dependent
// S-boxes folded with the MDS matrix into four tables at key set-up, 16 rounds.
#include <array>
#include <bit>

#include "lib/crypto/block.h"

namespace lib::crypto {

namespace {

using Perm = std::array<uint8_t, 256>;

// Indexed by permutation (q0 or q1), then by table, then by 4-bit input. MakeQ uses tables 0 and 1
// in its first step and 2 and 3 in its second.
constexpr uint8_t kQt[2][4][16] = {
    {{0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
     {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
     {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
     {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}},
    {{0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
     {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
     {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
     {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}}};

// Rotates within four bits, so 0x1 becomes 0x8. The argument must be below 16.
constexpr uint8_t Ror4(uint8_t x) { return static_cast<uint8_t>(((x >> 1) | (x << 3)) & 0xF); }

// Mixes the two halves of x and sends them through the 4-bit tables, twice. For q0 and x = 0 the
// first step gives a = 8, b = 0xE; the second looks up indexes 6 and 0xF, giving a = 9, b = 0xA,
// so q[0] is 0xA9.
constexpr Perm MakeQ(int which) {
  Perm q{};
  for (int x = 0; x < 256; ++x) {
    uint8_t a = static_cast<uint8_t>(x >> 4), b = static_cast<uint8_t>(x & 0xF);
    for (int step = 0; step < 2; ++step) {
      const uint8_t a1 = a ^ b;
      const uint8_t b1 = static_cast<uint8_t>((a ^ Ror4(b) ^ (a << 3)) & 0xF);
      a = kQt[which][2 * step][a1];
      b = kQt[which][2 * step + 1][b1];
    }
    q[x] = static_cast<uint8_t>(b << 4 | a);
  }
  return q;
}

constexpr Perm kQ0 = MakeQ(0), kQ1 = MakeQ(1);

// Multiplication in GF(2^8) modulo the given polynomial.
constexpr uint8_t GfMul(uint8_t a, uint8_t b, uint16_t poly) {
  // Shift and add: x is doubled once per bit of b. `poly` includes its x^8 bit, so the XOR also
  // clears bit 8 and x stays within a byte.
  uint16_t r = 0, x = a;
  for (; b; b >>= 1) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= poly;
  }
  return static_cast<uint8_t>(r);
}

constexpr uint8_t kMds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B}, {0x5B, 0xEF, 0xEF, 0x01}, {0xEF, 0x5B, 0x01, 0xEF}, {0xEF, 0x01, 0xEF, 0x5B}};
constexpr uint8_t kRs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                               {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                               {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                               {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

// Column `col` of the MDS matrix times byte y, as a little-endian word.
uint32_t MdsColumn(int col, uint8_t y) {
  // The field here is the one of 0x169; the key words in the constructor use 0x14D, and the two
  // must not be mixed up.
  uint32_t w = 0;
  for (int row = 0; row < 4; ++row) w |= uint32_t{GfMul(kMds[row][col], y, 0x169)} << (8 * row);
  return w;
}

// Per byte position of h, in the order applied: the q before the key byte of L[3] (256-bit keys only),
// of L[2] (192 and 256), of L[1] and of L[0], then the final q.
constexpr const Perm* kOrder[4][5] = {{&kQ1, &kQ1, &kQ0, &kQ0, &kQ1},
                                      {&kQ0, &kQ1, &kQ1, &kQ0, &kQ0},
                                      {&kQ0, &kQ0, &kQ0, &kQ1, &kQ1},
                                      {&kQ1, &kQ0, &kQ1, &kQ1, &kQ0}};

uint8_t Byte(uint32_t w, int i) { return static_cast<uint8_t>(w >> (8 * i)); }

// The S-box chain of h for byte position `pos` of input y under key words l[0..k-1].
uint8_t HByte(int pos, uint8_t y, const uint32_t* l, int k) {
  const auto& q = kOrder[pos];
  // Shorter keys enter the chain later: with k = 2 the first two steps are skipped and y starts at
  // q[2].
  if (k == 4) y = (*q[0])[y] ^ Byte(l[3], pos);
  if (k >= 3) y = (*q[1])[y] ^ Byte(l[2], pos);
  y = (*q[2])[y] ^ Byte(l[1], pos);
  y = (*q[3])[y] ^ Byte(l[0], pos);
  return (*q[4])[y];
}

// A matrix product is the XOR of its columns, each scaled by one input byte, so the four byte
// positions can be worked out apart.
uint32_t H(uint32_t x, const uint32_t* l, int k) {
  uint32_t r = 0;
  for (int pos = 0; pos < 4; ++pos) r ^= MdsColumn(pos, HByte(pos, Byte(x, pos), l, k));
  return r;
}

uint32_t Load32Le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Store32Le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The constructor does the costly work and leaves 40 subkeys and four tables; Encrypt only reads
// them.
class Twofish final : public Block {
 public:
  explicit Twofish(std::span<const uint8_t> key) {
    // Counts 8-byte key groups: 2, 3 or 4. NewTwofish checks the size first, since the arrays
    // below hold four words.
    const int k = static_cast<int>(key.size() / 8);
    uint32_t me[4], mo[4], s[4];
    for (int i = 0; i < k; ++i) {
      me[i] = Load32Le(key.data() + 8 * i);
      mo[i] = Load32Le(key.data() + 8 * i + 4);
      uint32_t si = 0;
      for (int row = 0; row < 4; ++row) {
        uint8_t v = 0;
        for (int j = 0; j < 8; ++j) v ^= GfMul(kRs[row][j], key[8 * i + j], 0x14D);
        si |= uint32_t{v} << (8 * row);
      }
      // These words are stored in reverse: with a 16-byte key, bytes 0 to 7 give s[1] and bytes 8
      // to 15 give s[0].
      s[k - 1 - i] = si;
    }
    for (uint32_t i = 0; i < 20; ++i) {
      // The multiplication repeats one byte in all four positions; 2 * i + 1 is at most 39, so
      // nothing carries between them. The pass i = 19 fills k_[38] and k_[39].
      const uint32_t a = H(2 * i * 0x01010101u, me, k);
      const uint32_t b = std::rotl(H((2 * i + 1) * 0x01010101u, mo, k), 8);
      k_[2 * i] = a + b;
      k_[2 * i + 1] = std::rotl(a + 2 * b, 9);
    }
    // With s fixed, the output for one byte position depends on that byte alone, so 256 entries
    // per position replace the whole chain and the matrix during encryption.
    for (int pos = 0; pos < 4; ++pos)
      for (int x = 0; x < 256; ++x) g_[pos][x] = MdsColumn(pos, HByte(pos, static_cast<uint8_t>(x), s, k));
  }
  size_t BlockSize() const override { return 16; }
  void Encrypt(const uint8_t* in, uint8_t* out) const override {
    uint32_t r[4];
    // Subkeys 0 to 3 are mixed into the input and 4 to 7 into the output; the rounds start at 8,
    // so round 15 ends with k_[39].
    for (int i = 0; i < 4; ++i) r[i] = Load32Le(in + 4 * i) ^ k_[i];
    for (int round = 0; round < 16; ++round) {
      const uint32_t t0 = G(r[0]), t1 = G(std::rotl(r[1], 8));
      const uint32_t f0 = t0 + t1 + k_[2 * round + 8];
      const uint32_t f1 = t0 + 2 * t1 + k_[2 * round + 9];
      // The rotations sit on different sides of the XOR: this half turns right after it, the next
      // one turns left before it.
      const uint32_t n2 = std::rotr(r[2] ^ f0, 1);
      const uint32_t n3 = std::rotl(r[3], 1) ^ f1;
      r[2] = r[0];
      r[3] = r[1];
      r[0] = n2;
      r[1] = n3;
    }
    // The last round also swapped the halves; starting at r[2] undoes that swap.
    for (int i = 0; i < 4; ++i) Store32Le(out + 4 * i, r[(i + 2) % 4] ^ k_[i + 4]);
  }

 private:
  uint32_t G(uint32_t x) const {
    return g_[0][x & 0xFF] ^ g_[1][(x >> 8) & 0xFF] ^ g_[2][(x >> 16) & 0xFF] ^ g_[3][x >> 24];
  }
  uint32_t k_[40];
  uint32_t g_[4][256];
};

}  // namespace

common::Result<BlockPtr> NewTwofish(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return common::Fail("crypto: invalid key size");
  return BlockPtr(std::make_unique<Twofish>(key));
}

}  // namespace lib::crypto
