/*
 * Builds an Aead whose tag is computed over the plaintext and then steers the encryption of that
 * same plaintext. The constructor expands the key once into ks_, which later calls only read. Seal
 * runs Tag and then Xcrypt. Open has to run them the other way round, because the tag can only be
 * recomputed from decrypted text. The cipher and both passes are written once in Mode, over a
 * block backend R, and ni_ selects the AES-NI or the software instance.
 */
#include "lib/crypto/deoxys.h"

#include <cstring>

#include "lib/crypto/aead_util.h"
#include "lib/crypto/aes_round.h"

namespace lib::crypto {

namespace {

constexpr int kRounds = 16;
constexpr size_t kBlock = 16;
// Blocks run through the cipher side by side, so the AES rounds of one hide the latency of another.
constexpr size_t kLanes = 4;

// The tweakey byte permutation h: out[i] = in[kH[i]].
alignas(16) constexpr uint8_t kH[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};

constexpr uint8_t kRcon[kRounds + 1] = {0x2f, 0x5e, 0xbc, 0x63, 0xc6, 0x97, 0x35, 0x6a, 0xd4,
                                        0xb3, 0x7d, 0xfa, 0xef, 0xc5, 0x91, 0x39, 0x72};

// Tweak prefixes of the mode.
constexpr uint8_t kPrefixMessage = 0x0, kPrefixAad = 0x2, kPrefixMessageLast = 0x4, kPrefixAadLast = 0x6,
                  kPrefixTag = 0x1;

// Shifts left and feeds bit 7 ^ bit 5 into bit 0: 0x80 becomes 0x01, while 0xa0 becomes 0x40
// because the two bits cancel.
uint8_t Lfsr2(uint8_t b) { return static_cast<uint8_t>(b << 1 | ((b >> 7 ^ b >> 5) & 1)); }
// Shifts right and feeds bit 0 ^ bit 6 into bit 7, which undoes Lfsr2: 0x40 goes back to 0xa0.
uint8_t Lfsr3(uint8_t b) { return static_cast<uint8_t>(b >> 1 | ((b ^ b >> 6) & 1) << 7); }

// Writes i big-endian into bytes 8 to 15 and leaves bytes 0 to 7 alone; i = 0x0102 sets t[14] = 1
// and t[15] = 2.
void StoreCounter(uint8_t t[16], uint64_t i) {
  for (int b = 15; b >= 8; --b, i >>= 8) t[b] = static_cast<uint8_t>(i);
}

// The key's part of every round's subtweakey: TK2 ^ TK3 ^ RC.
struct KeySchedule {
  // One entry more than there are rounds, since entry 0 is mixed in before the first round.
  uint8_t k[kRounds + 1][kBlock];
};

template <class R>
struct Mode {
  using B = typename R::Block;

  // The schedule in the backend's own block type, loaded once per pass and wiped when the pass
  // ends.
  struct Keys {
    B k[kRounds + 1];
    explicit Keys(const KeySchedule& s) {
      for (int r = 0; r <= kRounds; ++r) k[r] = R::Load(s.k[r]);
    }
    ~Keys() { detail::Wipe(k, sizeof k); }
  };

  // Deoxys-BC-384 on n blocks x under tweaks tw (both changed in place).
  template <size_t N>
  static void Encrypt(const Keys& ks, B* tw, B* x) {
#pragma GCC unroll 4
    // The tweak goes in unpermuted here; the first permutation belongs to round 1.
    for (size_t i = 0; i < N; ++i) x[i] = R::Xor(x[i], R::Xor(tw[i], ks.k[0]));
#pragma GCC unroll 16
    for (int r = 1; r <= kRounds; ++r) {
#pragma GCC unroll 4
      for (size_t i = 0; i < N; ++i) {
        // The tweak's share of the subtweakey changes by the byte permutation alone, with no LFSR.
        // That is why the key's share can be computed ahead and the two joined by one xor per
        // round.
        tw[i] = R::Permute(tw[i], kH);
        x[i] = R::Round(x[i], R::Xor(tw[i], ks.k[r]));
      }
    }
  }

  // The prefix sits in the high half of byte 0 and the block index in the last eight bytes: prefix
  // 0x6 with i = 3 gives t[0] = 0x60 and t[15] = 3.
  static B Tweak(uint8_t prefix, uint64_t i) {
    uint8_t t[16] = {};
    t[0] = static_cast<uint8_t>(prefix << 4);
    StoreCounter(t, i);
    return R::Load(t);
  }

  // auth ^= E(prefix | i, block_i) over the whole blocks of data, then the padded rest.
  static B Absorb(const Keys& ks, uint8_t prefix, uint8_t prefix_last, std::span<const uint8_t> data,
                  B auth) {
    const uint8_t* p = data.data();
    const size_t blocks = data.size() / kBlock;
    size_t i = 0;
    // For 100 bytes there are six whole blocks: four go through together here, two singly in the
    // next loop, and the last 4 bytes are padded. Since the results are only xored together, the
    // grouping does not affect the sum.
    for (; i + kLanes <= blocks; i += kLanes) {
      B tw[kLanes], x[kLanes];
      for (size_t l = 0; l < kLanes; ++l) {
        tw[l] = Tweak(prefix, i + l);
        x[l] = R::Load(p + kBlock * (i + l));
      }
      Encrypt<kLanes>(ks, tw, x);
      for (size_t l = 0; l < kLanes; ++l) auth = R::Xor(auth, x[l]);
    }
    for (; i < blocks; ++i) {
      B tw = Tweak(prefix, i), x = R::Load(p + kBlock * i);
      Encrypt<1>(ks, &tw, &x);
      auth = R::Xor(auth, x);
    }
    // Whole-block data, and empty data, gets no padding block. For 20 bytes, rest is 4, last[4]
    // becomes 0x80 and the index is 1. The separate prefix keeps a padded tail from matching a
    // whole block that holds the same 16 bytes.
    if (const size_t rest = data.size() % kBlock) {
      uint8_t last[kBlock] = {};
      std::memcpy(last, p + kBlock * blocks, rest);
      last[rest] = 0x80;
      B tw = Tweak(prefix_last, blocks), x = R::Load(last);
      Encrypt<1>(ks, &tw, &x);
      auth = R::Xor(auth, x);
      detail::Wipe(last, sizeof last);
    }
    return auth;
  }

  static void Tag(const KeySchedule& s, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                  std::span<const uint8_t> text, uint8_t tag[kBlock]) {
    const Keys ks(s);
    // The sum runs on from the associated data into the text; their different prefixes keep a
    // block of one from standing in for a block of the other. The nonce enters only in the final
    // encryption.
    B auth = Absorb(ks, kPrefixAad, kPrefixAadLast, aad, R::Zero());
    auth = Absorb(ks, kPrefixMessage, kPrefixMessageLast, text, auth);
    uint8_t t[16];
    // This byte and the 15 nonce bytes fill t completely, so it needs no initializer.
    t[0] = kPrefixTag << 4;
    std::memcpy(t + 1, nonce.data(), kDeoxysNonceSize);
    B tw = R::Load(t);
    Encrypt<1>(ks, &tw, &auth);
    R::Store(tag, auth);
  }

  // out = in ^ E(tag | 0x80 ^ j, 0 || nonce) for block j; in and out may be the same buffer.
  static void Xcrypt(const KeySchedule& s, std::span<const uint8_t> nonce, const uint8_t tag[kBlock],
                     const uint8_t* in, uint8_t* out, size_t n) {
    const Keys ks(s);
    uint8_t base[16], block[16] = {};
    std::memcpy(base, tag, kBlock);
    // The tweaks used for the tag have a first byte of at most 0x60, so the top bit keeps the
    // keystream tweaks apart from them.
    base[0] |= 0x80;
    std::memcpy(block + 1, nonce.data(), kDeoxysNonceSize);
    const B x0 = R::Load(block);
    uint8_t stream[kLanes * kBlock];
    uint64_t j = 0;
    for (size_t off = 0; off < n; off += sizeof stream) {
      B tw[kLanes], x[kLanes];
      for (size_t l = 0; l < kLanes; ++l, ++j) {
        uint8_t t[16];
        std::memcpy(t, base, kBlock);
        // Xors the block number, big-endian, into the last eight tag bytes; the first eight are
        // the same for each block.
        for (int b = 15, shift = 0; b >= 8; --b, shift += 8) t[b] ^= static_cast<uint8_t>(j >> shift);
        tw[l] = R::Load(t);
        x[l] = x0;
      }
      Encrypt<kLanes>(ks, tw, x);
      // For n = 100 the first pass handles 64 bytes directly and the second has len = 36. With n =
      // 0 the loop body does not run.
      const size_t len = std::min(sizeof stream, n - off);
      if (len == sizeof stream) {
#pragma GCC unroll 4
        for (size_t l = 0; l < kLanes; ++l) {
          const size_t at = off + kBlock * l;
          R::Store(out + at, R::Xor(R::Load(in + at), x[l]));
        }
        continue;
      }
      // A short tail goes through a local buffer, because whole-block loads and stores would run
      // past the end of in and out.
      for (size_t l = 0; l < kLanes; ++l) R::Store(stream + kBlock * l, x[l]);
      for (size_t i = 0; i < len; ++i) out[off + i] = in[off + i] ^ stream[i];
    }
    detail::Wipe(stream, sizeof stream);
  }
};

void TagSoft(const KeySchedule& s, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
             std::span<const uint8_t> text, uint8_t tag[kBlock]) {
  Mode<aes_round::SoftAes>::Tag(s, nonce, aad, text, tag);
}

void XcryptSoft(const KeySchedule& s, std::span<const uint8_t> nonce, const uint8_t tag[kBlock],
                const uint8_t* in, uint8_t* out, size_t n) {
  Mode<aes_round::SoftAes>::Xcrypt(s, nonce, tag, in, out, n);
}

// The target attribute enables the AES instructions for this function only, and flatten inlines
// the Mode code into it so that it is compiled with them. Call it only when the processor has
// these instructions, which ni_ records.
__attribute__((target("aes,ssse3"), flatten)) void TagNi(const KeySchedule& s, std::span<const uint8_t> nonce,
                                                         std::span<const uint8_t> aad,
                                                         std::span<const uint8_t> text, uint8_t tag[kBlock]) {
  Mode<aes_round::AesNi>::Tag(s, nonce, aad, text, tag);
}

__attribute__((target("aes,ssse3"), flatten)) void XcryptNi(const KeySchedule& s,
                                                            std::span<const uint8_t> nonce,
                                                            const uint8_t tag[kBlock], const uint8_t* in,
                                                            uint8_t* out, size_t n) {
  Mode<aes_round::AesNi>::Xcrypt(s, nonce, tag, in, out, n);
}

class DeoxysII final : public Aead {
 public:
  // Reads exactly 32 bytes without checking the length; NewDeoxysII256 does that first. The second
  // half of the key becomes tk2 and the first half tk3.
  explicit DeoxysII(std::span<const uint8_t> key) : ni_(aes_round::UseAesNi()) {
    uint8_t tk2[16], tk3[16];
    std::memcpy(tk2, key.data() + 16, 16);
    std::memcpy(tk3, key.data(), 16);
    for (int r = 0; r <= kRounds; ++r) {
      // Round 0 uses the key halves unchanged; each later round permutes the previous state's
      // bytes and then steps each byte through its LFSR.
      if (r > 0) {
        uint8_t p2[16], p3[16];
        for (int i = 0; i < 16; ++i) {
          p2[i] = Lfsr2(tk2[kH[i]]);
          p3[i] = Lfsr3(tk3[kH[i]]);
        }
        std::memcpy(tk2, p2, 16);
        std::memcpy(tk3, p3, 16);
        detail::Wipe(p2, 16);
        detail::Wipe(p3, 16);
      }
      // The last eight bytes are left out of the list and so are zero.
      const uint8_t rc[16] = {1, 2, 4, 8, kRcon[r], kRcon[r], kRcon[r], kRcon[r]};
      for (int i = 0; i < 16; ++i) ks_.k[r][i] = tk2[i] ^ tk3[i] ^ rc[i];
    }
    detail::Wipe(tk2, 16);
    detail::Wipe(tk3, 16);
  }
  ~DeoxysII() override { detail::Wipe(&ks_, sizeof ks_); }

  size_t NonceSize() const override { return kDeoxysNonceSize; }
  size_t TagSize() const override { return kDeoxysTagSize; }

  common::Result<void> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                            std::span<const uint8_t> plain, std::span<uint8_t> out) override {
    if (auto ok = detail::CheckSeal(kDeoxysNonceSize, kDeoxysTagSize, nonce, plain, out); !ok) return ok;
    const size_t n = plain.size();
    uint8_t tag[kBlock];
    // The tag must come first: Xcrypt needs it as input, and writing to out would destroy the
    // plaintext if both are the same buffer.
    Tag(nonce, aad, plain, tag);
    Xcrypt(nonce, tag, plain.data(), out.data(), n);
    std::memcpy(out.data() + n, tag, kBlock);
    return {};
  }

  common::Result<size_t> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                              std::span<const uint8_t> sealed, std::span<uint8_t> out) override {
    auto checked = detail::CheckOpen(kDeoxysNonceSize, kDeoxysTagSize, nonce, sealed, out);
    if (!checked) return checked;
    const size_t n = *checked;
    uint8_t want[kBlock], tag[kBlock];
    // The sealed form is n bytes of ciphertext followed by the tag.
    std::memcpy(want, sealed.data() + n, kBlock);
    Xcrypt(nonce, want, sealed.data(), out.data(), n);
    // Until the comparison below succeeds, out holds unverified plaintext. On a mismatch the
    // buffer goes to Refuse and n is not returned.
    Tag(nonce, aad, out.first(n), tag);
    if (!detail::TagEqual(tag, want, kBlock)) return detail::Refuse(out.data(), n);
    return n;
  }

 private:
  void Tag(std::span<const uint8_t> nonce, std::span<const uint8_t> aad, std::span<const uint8_t> text,
           uint8_t tag[kBlock]) const {
    if (ni_) {
      TagNi(ks_, nonce, aad, text, tag);
    } else {
      TagSoft(ks_, nonce, aad, text, tag);
    }
  }

  void Xcrypt(std::span<const uint8_t> nonce, const uint8_t tag[kBlock], const uint8_t* in, uint8_t* out,
              size_t n) const {
    if (ni_) {
      XcryptNi(ks_, nonce, tag, in, out, n);
    } else {
      XcryptSoft(ks_, nonce, tag, in, out, n);
    }
  }

  // Set once at construction. Both backends read the same byte schedule, so the choice does not
  // affect ks_.
  bool ni_;
  KeySchedule ks_;
};

}  // namespace

common::Result<AeadPtr> NewDeoxysII256(std::span<const uint8_t> key) {
  if (key.size() != kDeoxysKeySize) return detail::BadKeySize();
  return AeadPtr(new DeoxysII(key));
}

}  // namespace lib::crypto
