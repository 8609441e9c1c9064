/*
 * Runs both Ascon variants through one sponge class, whose rate of 8 or 16 bytes also picks the
 * initial word and the rounds between blocks. Seal and Open take the same path: Start absorbs key,
 * nonce and associated data, a loop handles whole blocks, LastBlock takes the padded tail and
 * Finish derives the tag. The sponge state is local to each call and the object keeps just the key
 * words and the rate, so calls share nothing that changes. Open has to decrypt before it can
 * compare tags.
 */
#include "lib/crypto/ascon.h"

#include <cstring>

#include "lib/crypto/aead_util.h"

namespace lib::crypto {

namespace {

// memcpy allows unaligned input; the swap yields a big-endian load on a little-endian host.
uint64_t Load64Be(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

void Store64Be(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// The first n (< 8) bytes of a word, big-endian; the rest zero.
uint64_t LoadPartial(const uint8_t* p, size_t n) {
  // With n = 0 nothing is read and the result is zero; bytes AB CD give 0xABCD000000000000.
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (56 - 8 * i);
  return v;
}

void StorePartial(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// The padding bit right after n message bytes, n in 0..7: Pad(0) is 0x8000000000000000 and Pad(3)
// is 0x0000008000000000.
uint64_t Pad(size_t n) { return 0x80ULL << (56 - 8 * n); }

// n must be 1..63, as a shift by 64 is undefined.
constexpr uint64_t Ror(uint64_t x, int n) { return x >> n | x << (64 - n); }

struct State {
  uint64_t x[5];

  // The last `rounds` rounds of the 12-round permutation.
  void Permute(int rounds) {
    uint64_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4];
#pragma GCC unroll 12
    // Fewer rounds means starting later, not stopping sooner: 6 rounds run r = 6..11, so the round
    // constants stay tied to r.
    for (int r = 12 - rounds; r < 12; ++r) {
      // The high nibble falls as the low one rises: r = 0 gives 0xf0, r = 6 gives 0x96, r = 11
      // gives 0x4b.
      x2 ^= static_cast<uint64_t>((0xf - r) << 4 | r);
      x0 ^= x4;
      x4 ^= x3;
      x2 ^= x1;
      // The 5-bit S-box, applied to 64 bit columns at once. All five terms must be taken before
      // any word is updated, since each reads two of them.
      const uint64_t t0 = ~x0 & x1, t1 = ~x1 & x2, t2 = ~x2 & x3, t3 = ~x3 & x4, t4 = ~x4 & x0;
      x0 ^= t1;
      x1 ^= t2;
      x2 ^= t3;
      x3 ^= t4;
      x4 ^= t0;
      x1 ^= x0;
      x0 ^= x4;
      x3 ^= x2;
      x2 = ~x2;
      x0 ^= Ror(x0, 19) ^ Ror(x0, 28);
      x1 ^= Ror(x1, 61) ^ Ror(x1, 39);
      x2 ^= Ror(x2, 1) ^ Ror(x2, 6);
      x3 ^= Ror(x3, 10) ^ Ror(x3, 17);
      x4 ^= Ror(x4, 7) ^ Ror(x4, 41);
    }
    x[0] = x0, x[1] = x1, x[2] = x2, x[3] = x3, x[4] = x4;
  }
};

class Ascon final : public Aead {
 public:
  // `rate` is 8 (Ascon-128) or 16 (Ascon-128a).
  Ascon(std::span<const uint8_t> key, size_t rate)
      : rate_(rate), k0_(Load64Be(key.data())), k1_(Load64Be(key.data() + 8)) {}
  ~Ascon() override {
    detail::Wipe(&k0_, sizeof k0_);
    detail::Wipe(&k1_, sizeof k1_);
  }

  size_t NonceSize() const override { return kAsconNonceSize; }
  size_t TagSize() const override { return kAsconTagSize; }

  common::Result<void> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                            std::span<const uint8_t> plain, std::span<uint8_t> out) override {
    if (auto ok = detail::CheckSeal(kAsconNonceSize, kAsconTagSize, nonce, plain, out); !ok) return ok;
    State s = Start(nonce, aad);
    const size_t n = plain.size();
    const uint8_t* in = plain.data();
    uint8_t* o = out.data();
    size_t off = 0;
    // Each word is loaded before its place is stored, so input and output may start at the same
    // byte.
    for (; off + rate_ <= n; off += rate_) {
      for (size_t w = 0; w < rate_ / 8; ++w) {
        s.x[w] ^= Load64Be(in + off + 8 * w);
        Store64Be(o + off + 8 * w, s.x[w]);
      }
      s.Permute(BlockRounds());
    }
    // Runs even when no bytes are left, because the padding must be absorbed in any case.
    LastBlock(s, in + off, o + off, n - off, /*decrypt=*/false);
    uint8_t tag[kAsconTagSize];
    Finish(s, tag);
    std::memcpy(o + n, tag, kAsconTagSize);
    detail::Wipe(&s, sizeof s);
    return {};
  }

  common::Result<size_t> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                              std::span<const uint8_t> sealed, std::span<uint8_t> out) override {
    auto checked = detail::CheckOpen(kAsconNonceSize, kAsconTagSize, nonce, sealed, out);
    if (!checked) return checked;
    const size_t n = *checked;
    uint8_t want[kAsconTagSize];
    // Copied before anything is written to `out`, so the comparison uses the tag as received.
    std::memcpy(want, sealed.data() + n, kAsconTagSize);
    State s = Start(nonce, aad);
    const uint8_t* in = sealed.data();
    uint8_t* o = out.data();
    size_t off = 0;
    for (; off + rate_ <= n; off += rate_) {
      for (size_t w = 0; w < rate_ / 8; ++w) {
        const uint64_t c = Load64Be(in + off + 8 * w);
        Store64Be(o + off + 8 * w, s.x[w] ^ c);
        // The state takes the ciphertext word, the same value Seal leaves there by XORing in the
        // plaintext.
        s.x[w] = c;
      }
      s.Permute(BlockRounds());
    }
    LastBlock(s, in + off, o + off, n - off, /*decrypt=*/true);
    uint8_t tag[kAsconTagSize];
    Finish(s, tag);
    detail::Wipe(&s, sizeof s);
    // The plaintext is already in `out` by now, so the failure path is handed that buffer and its
    // length.
    if (!detail::TagEqual(tag, want, kAsconTagSize)) return detail::Refuse(o, n);
    return n;
  }

 private:
  int BlockRounds() const { return rate_ == 8 ? 6 : 8; }

  State Start(std::span<const uint8_t> nonce, std::span<const uint8_t> aad) const {
    // The leading bytes are key bits, rate in bits and the two round counts: 0x80 = 128, 0x40 =
    // 64, 0x0c = 12, 0x06 = 6.
    const uint64_t iv = rate_ == 8 ? 0x80400c0600000000ULL : 0x80800c0800000000ULL;
    State s{{iv, k0_, k1_, Load64Be(nonce.data()), Load64Be(nonce.data() + 8)}};
    s.Permute(12);
    s.x[3] ^= k0_;
    s.x[4] ^= k1_;
    // Empty associated data adds no padding block at all.
    if (!aad.empty()) {
      const uint8_t* a = aad.data();
      size_t left = aad.size();
      for (; left >= rate_; left -= rate_, a += rate_) {
        for (size_t w = 0; w < rate_ / 8; ++w) s.x[w] ^= Load64Be(a + 8 * w);
        s.Permute(BlockRounds());
      }
      // The padded last block (a whole block of padding when the data ends on a block edge).
      size_t w = 0;
      // At rate 16 with 11 bytes left, 8 go into x[0], then 3 and the padding into x[1]; at rate 8
      // this loop does not run.
      for (; left >= 8; left -= 8, a += 8, ++w) s.x[w] ^= Load64Be(a);
      s.x[w] ^= LoadPartial(a, left) | Pad(left);
      s.Permute(BlockRounds());
    }
    // Flipped even without associated data, to separate it from the message that follows.
    s.x[4] ^= 1;
    return s;
  }

  // The last, partial block (n < rate bytes, maybe none) and its padding.
  void LastBlock(State& s, const uint8_t* in, uint8_t* o, size_t n, bool decrypt) const {
    size_t w = 0;
    for (; n >= 8; n -= 8, in += 8, o += 8, ++w) {
      const uint64_t c = Load64Be(in);
      Store64Be(o, s.x[w] ^ c);
      s.x[w] = decrypt ? c : s.x[w] ^ c;
    }
    const uint64_t c = LoadPartial(in, n);
    StorePartial(o, s.x[w] ^ c, n);
    if (decrypt) {
      // Masks the bytes that are not ciphertext: n = 3 gives 0x000000FFFFFFFFFF, so the top three
      // bytes are replaced and the rest of the state word stays.
      const uint64_t keep = n ? ~uint64_t(0) >> (8 * n) : ~uint64_t(0);
      s.x[w] = (s.x[w] & keep) | c;
    } else {
      s.x[w] ^= c;
    }
    s.x[w] ^= Pad(n);
  }

  // The key goes in just past the rate: words 1 and 2 at rate 8, words 2 and 3 at rate 16.
  // LastBlock runs no permutation, so this one also mixes in the last block.
  void Finish(State& s, uint8_t tag[kAsconTagSize]) const {
    const size_t w = rate_ / 8;
    s.x[w] ^= k0_;
    s.x[w + 1] ^= k1_;
    s.Permute(12);
    Store64Be(tag, s.x[3] ^ k0_);
    Store64Be(tag + 8, s.x[4] ^ k1_);
  }

  size_t rate_;
  uint64_t k0_, k1_;
};

}  // namespace

common::Result<AeadPtr> NewAscon128(std::span<const uint8_t> key) {
  // Must come before construction, which reads 16 key bytes unchecked.
  if (key.size() != kAsconKeySize) return detail::BadKeySize();
  return AeadPtr(new Ascon(key, 8));
}

common::Result<AeadPtr> NewAscon128a(std::span<const uint8_t> key) {
  if (key.size() != kAsconKeySize) return detail::BadKeySize();
  return AeadPtr(new Ascon(key, 16));
}

}  // namespace lib::crypto
