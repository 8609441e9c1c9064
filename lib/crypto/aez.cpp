/*
 * Implements the AEZ cipher, which appends 16 zero bytes to a non-empty message and enciphers the
 * whole as one wide block; opening deciphers it and checks that the zeros return. Expand turns the
 * key into multiples of I, J and L, Hash condenses nonce and associated data into delta, and
 * Encipher applies Tiny or Core under delta. Scheme holds this logic once as a template over the
 * AES round, and the Soft and Ni functions instantiate it. The Aez class and AezSeal check sizes,
 * move data into place and choose the path.
 */
#include "lib/crypto/aez.h"

#include <cstring>
#include <vector>

#include "lib/crypto/aead_util.h"
#include "lib/crypto/aes_round.h"

namespace lib::crypto {

namespace {

constexpr size_t kBlock = 16;

struct Bytes16 {
  uint8_t b[kBlock];
};

// Multiplication by x in GF(2^128), AEZ's big-endian convention.
Bytes16 Double(const Bytes16& x) {
  Bytes16 r;
  const uint8_t carry = x.b[0] >> 7;
  for (size_t i = 0; i < kBlock - 1; ++i) r.b[i] = static_cast<uint8_t>(x.b[i] << 1 | x.b[i + 1] >> 7);
  // The bit shifted out of the top returns as 0x87 in the last byte: 0x80 followed by zeros
  // becomes zeros ending in 0x87.
  r.b[kBlock - 1] = static_cast<uint8_t>(x.b[kBlock - 1] << 1 ^ (0x87 & -carry));
  return r;
}

Bytes16 XorBytes(const Bytes16& a, const Bytes16& b) {
  Bytes16 r;
  for (size_t i = 0; i < kBlock; ++i) r.b[i] = a.b[i] ^ b.b[i];
  return r;
}

// k * x for a small integer k.
Bytes16 Times(uint64_t k, Bytes16 x) {
  Bytes16 r{};
  // Adds the doublings picked by the bits of k: Times(5, x) is x ^ 4x, and Times(0, x) is the zero
  // block.
  for (; k; k >>= 1, x = Double(x)) {
    if (k & 1) r = XorBytes(r, x);
  }
  return r;
}

// The expanded key: I, J and L, the multiples of L and J the scheme's tweaks use, and 2I.
struct AezKey {
  // l[m] holds m * L and j_times[m] holds m * J, so index 0 is a zero block in both. Whoever owns
  // the struct has to wipe it.
  Bytes16 i, i2, j, l[8], j_times[6];
};

// Nibble q of a byte string (q even: the high half of byte q / 2).
uint8_t Nibble(const uint8_t* p, size_t q) { return q % 2 ? p[q / 2] & 0x0f : p[q / 2] >> 4; }

void SetNibble(uint8_t* p, size_t q, uint8_t v) {
  if (q % 2) {
    p[q / 2] = static_cast<uint8_t>((p[q / 2] & 0xf0) | v);
  } else {
    p[q / 2] = static_cast<uint8_t>((p[q / 2] & 0x0f) | v << 4);
  }
}

// The cipher over one round implementation R. It keeps a reference to the expanded key, which must
// outlive it, and its own loaded copies of I, J and L, wiped by the destructor.
template <class R>
struct Scheme {
  using B = typename R::Block;

  const AezKey& key;
  B ki, kj, kl;

  explicit Scheme(const AezKey& k) : key(k), ki(R::Load(k.i.b)), kj(R::Load(k.j.b)), kl(R::Load(k.l[1].b)) {}
  ~Scheme() {
    detail::Wipe(&ki, sizeof ki);
    detail::Wipe(&kj, sizeof kj);
    detail::Wipe(&kl, sizeof kl);
  }

  B Aes4(B x) const {
    x = R::Round(x, kj);
    x = R::Round(x, ki);
    x = R::Round(x, kl);
    return R::Round(x, R::Zero());
  }

  B Aes10(B x) const {
    for (int r = 0; r < 3; ++r) {
      x = R::Round(x, ki);
      x = R::Round(x, kj);
      x = R::Round(x, kl);
    }
    return R::Round(x, ki);
  }

  // 2^ceil(i/8) I, the part of a tweak that changes every eight blocks.
  static Bytes16 IPower(const AezKey& k, uint64_t i) {
    if (i == 0) return k.i;
    Bytes16 r = k.i2;
    // i = 8 gives n = 1 and stays at 2I; i = 9 gives n = 2 and doubles once to 4I.
    for (uint64_t n = (i + 7) / 8; n > 1; --n) r = Double(r);
    return r;
  }

  // E^{j,i}(x) for j >= 0 with the tweak offset given.
  B E4(B offset, B x) const { return Aes4(R::Xor(x, offset)); }

  B Offset(int j, uint64_t i) const {
    return R::Load(XorBytes(XorBytes(key.j_times[j], IPower(key, i)), key.l[i % 8]).b);
  }

  B E(int j, uint64_t i, B x) const {
    if (j < 0) return Aes10(R::Xor(x, R::Load(key.l[i].b)));  // i < 8 wherever j is -1
    return E4(Offset(j, i), x);
  }

  static B Padded(const uint8_t* p, size_t n) {
    uint8_t b[kBlock] = {};
    if (n) std::memcpy(b, p, n);
    // The 0x80 marks where the data ends, so n must be below 16; n = 0 gives 0x80 and zeros.
    b[n] = 0x80;
    return R::Load(b);
  }

  // One string of the hashed vector, under tweak index j (jj = j * J).
  B HashString(const Bytes16& jj, std::span<const uint8_t> s) const {
    B acc = R::Zero();
    const size_t full = s.size() / kBlock, rest = s.size() % kBlock;
    Bytes16 ip = key.i2;
    for (size_t i = 1; i <= full; ++i) {
      // Doubles at i = 9, 17 and so on, following IPower without restarting from 2I for each
      // block.
      if (i > 8 && i % 8 == 1) ip = Double(ip);
      const B off = R::Load(XorBytes(XorBytes(jj, ip), key.l[i % 8]).b);
      acc = R::Xor(acc, E4(off, R::Load(s.data() + kBlock * (i - 1))));
    }
    // A partial block is padded under index 0. An empty string takes this path too, so it still
    // adds a block, while a string of whole blocks gets no padded one.
    if (rest || s.empty()) {
      const B off = R::Load(XorBytes(jj, key.i).b);
      acc = R::Xor(acc, E4(off, Padded(s.data() + kBlock * full, rest)));
    }
    return acc;
  }

  // AEZ-hash of the vector (tau, nonce, ad...): its t-th string (from 1) under tweak index t + 2.
  B Hash(std::span<const uint8_t> nonce, std::span<const std::span<const uint8_t>> ad) const {
    uint8_t tau[kBlock] = {};
    tau[kBlock - 1] = kAezTagSize * 8;
    B d = E(3, 1, R::Load(tau));
    d = R::Xor(d, HashString(key.j_times[4], nonce));
    for (size_t k = 0; k < ad.size(); ++k) {
      const Bytes16 jj = k == 0 ? key.j_times[5] : Times(5 + k, key.j);
      d = R::Xor(d, HashString(jj, ad[k]));
    }
    return d;
  }

  // AEZ-tiny for 16 <= n < 32 bytes (the 16-byte authenticator keeps every message at least that
  // long): an eight-round Feistel network over halves of 4n bits each.
  void Tiny(B delta, uint8_t* x, size_t n, bool inverse) const {
    // n bytes hold 2n nibbles, so 17 bytes split into two halves of 17 nibbles, the middle byte
    // shared between them.
    const size_t half = n;  // nibbles per half
    uint8_t l[kBlock] = {}, r[kBlock] = {};
    for (size_t q = 0; q < half; ++q) {
      SetNibble(l, q, Nibble(x, q));
      SetNibble(r, q, Nibble(x, half + q));
    }
    constexpr int kRounds = 8;
    for (int step = 0; step < kRounds; ++step) {
      // Deciphering runs the same rounds with the numbers 7 down to 0.
      const int i = inverse ? kRounds - 1 - step : step;
      uint8_t in[kBlock];
      std::memcpy(in, r, kBlock);
      // Marks the end of the half. half is at most 31, so the nibble fits the block, and even when
      // it is the very last one, i (at most 7) does not touch its 0x8 bit.
      SetNibble(in, half, 0x8);
      in[kBlock - 1] ^= static_cast<uint8_t>(i);
      uint8_t f[kBlock];
      R::Store(f, E(0, 6, R::Xor(delta, R::Load(in))));
      uint8_t next[kBlock] = {};
      for (size_t q = 0; q < half; ++q) SetNibble(next, q, Nibble(l, q) ^ Nibble(f, q));
      std::memcpy(l, r, kBlock);
      std::memcpy(r, next, kBlock);
    }
    // The halves go back swapped, which lets the inverse reuse the same loop.
    for (size_t q = 0; q < half; ++q) {
      SetNibble(x, q, Nibble(r, q));
      SetNibble(x, half + q, Nibble(l, q));
    }
    detail::Wipe(l, sizeof l);
    detail::Wipe(r, sizeof r);
  }

  // AEZ-core for n >= 32 bytes, in place. The inverse differs only in which of the tweaks (0,1) and
  // (0,2), and (-1,1) and (-1,2), come first.
  void Core(B delta, uint8_t* x, size_t n, bool inverse) const {
    // The last 32 bytes are set apart as xx and xy. For n = 85, 53 bytes remain: one pair of 32
    // and d = 21 for uv.
    const size_t pairs = (n - 2 * kBlock) / (2 * kBlock);
    const size_t d = (n - 2 * kBlock) % (2 * kBlock);
    uint8_t* uv = x + 2 * kBlock * pairs;
    uint8_t* xx = uv + d;
    uint8_t* xy = xx + kBlock;
    const int first = inverse ? 2 : 1, second = inverse ? 1 : 2;

    const B j1 = R::Load(key.j_times[1].b), j2 = R::Load(key.j_times[2].b);
    const B e00 = Offset(0, 0);
    B sum = R::Zero();
    Bytes16 ip = key.i2;
    for (size_t i = 1; i <= pairs; ++i) {
      if (i > 8 && i % 8 == 1) ip = Double(ip);
      uint8_t* p = x + 2 * kBlock * (i - 1);
      const B base = R::Xor(R::Load(ip.b), R::Load(key.l[i % 8].b));
      // First pass: each pair gets two Feistel steps, stored in place, and sum collects their
      // second blocks.
      const B w = R::Xor(R::Load(p), E4(R::Xor(base, j1), R::Load(p + kBlock)));
      const B xi = R::Xor(R::Load(p + kBlock), E4(e00, w));
      R::Store(p, w);
      R::Store(p + kBlock, xi);
      sum = R::Xor(sum, xi);
    }
    if (d > 0 && d < kBlock) {
      sum = R::Xor(sum, E(0, 4, Padded(uv, d)));
    } else if (d >= kBlock) {
      sum = R::Xor(sum, E(0, 4, R::Load(uv)));
      sum = R::Xor(sum, E(0, 5, Padded(uv + kBlock, d - kBlock)));
    }
    // sx and sy depend on delta and, through sum, on the rest of the message, so s carries changes
    // there into the second pass.
    const B sx = R::Xor(R::Xor(R::Load(xx), delta), R::Xor(sum, E(0, first, R::Load(xy))));
    const B sy = R::Xor(R::Load(xy), E(-1, first, sx));
    const B s = R::Xor(sx, sy);

    B ysum = R::Zero();
    ip = key.i2;
    for (size_t i = 1; i <= pairs; ++i) {
      if (i > 8 && i % 8 == 1) ip = Double(ip);
      uint8_t* p = x + 2 * kBlock * (i - 1);
      const B base = R::Xor(R::Load(ip.b), R::Load(key.l[i % 8].b));
      // Second pass: s under the pair's own tweak masks both blocks, then two Feistel steps use
      // the first pass's tweaks in reverse order, with the halves swapped.
      const B s2 = E4(R::Xor(base, j2), s);
      const B yi = R::Xor(R::Load(p), s2);
      const B yi2 = R::Xor(R::Load(p + kBlock), s2);
      const B ci2 = R::Xor(yi, E4(e00, yi2));
      const B ci = R::Xor(yi2, E4(R::Xor(base, j1), ci2));
      R::Store(p, ci);
      R::Store(p + kBlock, ci2);
      ysum = R::Xor(ysum, yi);
    }
    if (d > 0) {
      uint8_t pad[2 * kBlock];
      R::Store(pad, E(-1, 4, s));
      R::Store(pad + kBlock, E(-1, 5, s));
      for (size_t k = 0; k < d; ++k) uv[k] ^= pad[k];
      detail::Wipe(pad, sizeof pad);
      if (d < kBlock) {
        ysum = R::Xor(ysum, E(0, 4, Padded(uv, d)));
      } else {
        ysum = R::Xor(ysum, E(0, 4, R::Load(uv)));
        ysum = R::Xor(ysum, E(0, 5, Padded(uv + kBlock, d - kBlock)));
      }
    }
    // cy has to be computed first because cx depends on it, though cx is stored ahead of it.
    const B cy = R::Xor(sx, E(-1, second, sy));
    const B cx = R::Xor(R::Xor(sy, delta), R::Xor(ysum, E(0, second, cy)));
    R::Store(xx, cx);
    R::Store(xy, cy);
  }

  void Encipher(B delta, uint8_t* x, size_t n, bool inverse) const {
    if (n < 2 * kBlock) {
      Tiny(delta, x, n, inverse);
    } else {
      Core(delta, x, n, inverse);
    }
  }

  // Seals in place: x holds the message and room for the authenticator.
  void Seal(std::span<const uint8_t> nonce, std::span<const std::span<const uint8_t>> aad, uint8_t* x,
            size_t n) const {
    const B delta = Hash(nonce, aad);
    if (n == 0) {
      // An empty message has nothing to encipher; the authenticator comes from delta alone.
      R::Store(x, E(-1, 3, delta));
      return;
    }
    // These zeros are the redundancy Open looks for, so x needs n + 16 bytes.
    std::memset(x + n, 0, kAezTagSize);
    Encipher(delta, x, n + kAezTagSize, false);
  }

  // Deciphers x (n bytes, n > 16) in place, or checks a lone authenticator (n == 16); true when
  // the authenticator holds.
  bool Open(std::span<const uint8_t> nonce, std::span<const std::span<const uint8_t>> aad, uint8_t* x,
            size_t n) const {
    const B delta = Hash(nonce, aad);
    if (n == kAezTagSize) {
      uint8_t want[kBlock];
      R::Store(want, E(-1, 3, delta));
      return detail::TagEqual(want, x, kBlock);
    }
    Encipher(delta, x, n, true);
    static const uint8_t kZero[kAezTagSize] = {};
    return detail::TagEqual(x + n - kAezTagSize, kZero, kAezTagSize);
  }
};

using AdVector = std::span<const std::span<const uint8_t>>;

void SealSoft(const AezKey& k, std::span<const uint8_t> nonce, AdVector ad, uint8_t* x, size_t n) {
  Scheme<aes_round::SoftAes>(k).Seal(nonce, ad, x, n);
}

bool OpenSoft(const AezKey& k, std::span<const uint8_t> nonce, AdVector ad, uint8_t* x, size_t n) {
  return Scheme<aes_round::SoftAes>(k).Open(nonce, ad, x, n);
}

// Call only when UseAesNi() has returned true, since the rounds compile to AES instructions here.
__attribute__((target("aes,ssse3"), flatten)) void SealNi(const AezKey& k, std::span<const uint8_t> nonce,
                                                          AdVector ad, uint8_t* x, size_t n) {
  Scheme<aes_round::AesNi>(k).Seal(nonce, ad, x, n);
}

__attribute__((target("aes,ssse3"), flatten)) bool OpenNi(const AezKey& k, std::span<const uint8_t> nonce,
                                                          AdVector ad, uint8_t* x, size_t n) {
  return Scheme<aes_round::AesNi>(k).Open(nonce, ad, x, n);
}

void Expand(std::span<const uint8_t> key, AezKey& k) {
  std::memcpy(k.i.b, key.data(), kBlock);
  std::memcpy(k.j.b, key.data() + kBlock, kBlock);
  std::memcpy(k.l[1].b, key.data() + 2 * kBlock, kBlock);
  k.i2 = Double(k.i);
  for (int m = 0; m < 8; ++m) k.l[m] = Times(m, k.l[1]);
  for (int m = 0; m < 6; ++m) k.j_times[m] = Times(m, k.j);
}

// Seals in place: x holds the message (n bytes) and room for the authenticator.
void SealWith(bool ni, const AezKey& k, std::span<const uint8_t> nonce, AdVector ad, uint8_t* x, size_t n) {
  if (ni) {
    SealNi(k, nonce, ad, x, n);
  } else {
    SealSoft(k, nonce, ad, x, n);
  }
}

class Aez final : public Aead {
 public:
  explicit Aez(std::span<const uint8_t> key) : ni_(aes_round::UseAesNi()) { Expand(key, k_); }
  ~Aez() override { detail::Wipe(&k_, sizeof k_); }

  size_t NonceSize() const override { return kAezNonceSize; }
  size_t TagSize() const override { return kAezTagSize; }

  common::Result<void> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                            std::span<const uint8_t> plain, std::span<uint8_t> out) override {
    if (auto ok = detail::CheckSeal(kAezNonceSize, kAezTagSize, nonce, plain, out); !ok) return ok;
    const size_t n = plain.size();
    // memmove allows plain and out to overlap, as sealing then works in place.
    if (n) std::memmove(out.data(), plain.data(), n);
    // One string is hashed even when aad is empty, which differs from AezSeal with an empty
    // vector.
    const std::span<const uint8_t> ad[1] = {aad};
    SealWith(ni_, k_, nonce, ad, out.data(), n);
    return {};
  }

  common::Result<size_t> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                              std::span<const uint8_t> sealed, std::span<uint8_t> out) override {
    auto checked = detail::CheckOpen(kAezNonceSize, kAezTagSize, nonce, sealed, out);
    if (!checked) return checked;
    const size_t n = *checked;
    // The whole ciphertext deciphers at once, authenticator included, so it needs room of its own.
    scratch_.assign(sealed.begin(), sealed.end());
    const std::span<const uint8_t> ad[1] = {aad};
    const bool ok = ni_ ? OpenNi(k_, nonce, ad, scratch_.data(), scratch_.size())
                        : OpenSoft(k_, nonce, ad, scratch_.data(), scratch_.size());
    // out receives plaintext only after the authenticator holds; the scratch copy is wiped either
    // way.
    if (ok && n) std::memcpy(out.data(), scratch_.data(), n);
    detail::Wipe(scratch_.data(), scratch_.size());
    if (!ok) return detail::Refuse(out.data(), n);
    return n;
  }

 private:
  bool ni_;
  AezKey k_;
  // Holds the deciphered text during Open and is reused by the next call, so Open calls on one
  // object must not overlap.
  std::vector<uint8_t> scratch_;
};

}  // namespace

common::Result<AeadPtr> NewAez384(std::span<const uint8_t> key) {
  if (key.size() != kAezKeySize) return detail::BadKeySize();
  return AeadPtr(new Aez(key));
}

common::Result<void> AezSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce, AdVector ad,
                             std::span<const uint8_t> plain, std::span<uint8_t> out) {
  // No nonce length is checked here: Hash takes a string of any length.
  if (key.size() != kAezKeySize) return common::Fail("crypto: invalid key size");
  if (out.size() < plain.size() + kAezTagSize) return common::Fail("crypto: output too short");
  AezKey k;
  Expand(key, k);
  const size_t n = plain.size();
  if (n) std::memmove(out.data(), plain.data(), n);
  SealWith(aes_round::UseAesNi(), k, nonce, ad, out.data(), n);
  detail::Wipe(&k, sizeof k);
  return {};
}

}  // namespace lib::crypto
