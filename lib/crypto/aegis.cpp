/*
 * Implements the AEGIS-128L and AEGIS-256 AEAD objects and picks AES-NI or portable rounds when an
 * object is created. The two Ops structs offer the same block operations; the templates of
 * aegis_core.h are instantiated over each and wrapped in plain functions of one signature. The
 * factories check the key size, choose such a function and hand it to the object, which calls it
 * for both sealing and opening. The key stays in the object until its destructor wipes it, while
 * cipher state exists only during a call.
 */
#include "lib/crypto/aegis.h"

#include <algorithm>
#include <cstring>

#include "lib/crypto/aead_util.h"
#include "lib/crypto/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KORVEX_AESNI 1
#endif

namespace lib::crypto {

namespace {

// The AES S-box, computed once: the inverse in GF(2^8) followed by the affine map. Table lookups are
// not constant-time; this path serves only processors without AES-NI.
struct Sbox {
  uint8_t t[256];
  Sbox() {
    auto mul = [](uint8_t a, uint8_t b) {
      uint8_t p = 0;
      for (int i = 0; i < 8; ++i) {
        if (b & 1) p ^= a;
        // Doubles a in the field: a bit shifted out of the top is folded back as 0x1b, so 0x80
        // becomes 0x1b.
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
        b >>= 1;
      }
      return p;
    };
    auto rotl = [](uint8_t v, int n) { return static_cast<uint8_t>((v << n) | (v >> (8 - n))); };
    for (int x = 0; x < 256; ++x) {
      uint8_t inv = 1, base = static_cast<uint8_t>(x);
      for (int e = 254; e; e >>= 1) {  // x^254 = x^-1 for x != 0
        if (e & 1) inv = mul(inv, base);
        base = mul(base, base);
      }
      if (x == 0) inv = 0;
      // For x = 1 the inverse is 1, inv and its rotations XOR to 0x1f, and 0x1f ^ 0x63 gives t[1]
      // = 0x7c.
      t[x] = inv ^ rotl(inv, 1) ^ rotl(inv, 2) ^ rotl(inv, 3) ^ rotl(inv, 4) ^ 0x63;
    }
  }
};

const uint8_t* SboxTable() {
  static const Sbox box;
  return box.t;
}

// Block operations on plain bytes, kept in memory order so that byte 4 * c + r is row r of column
// c. Results must match AesniOps bit for bit, or data sealed on one path would not open on the
// other.
struct PortableOps {
  struct B {
    alignas(16) uint8_t b[16];
  };
  static B Load(const uint8_t* p) {
    B v;
    std::memcpy(v.b, p, 16);
    return v;
  }
  static void Store(uint8_t* p, const B& v) { std::memcpy(p, v.b, 16); }
  static B Xor(const B& x, const B& y) {
    B v;
    for (int i = 0; i < 16; ++i) v.b[i] = x.b[i] ^ y.b[i];
    return v;
  }
  static B And(const B& x, const B& y) {
    B v;
    for (int i = 0; i < 16; ++i) v.b[i] = x.b[i] & y.b[i];
    return v;
  }
  // The product with 0x1b replaces a branch: a >> 7 is 0 or 1, so 0x57 gives 0xae and 0xae gives
  // 0x47.
  static uint8_t Xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a >> 7) * 0x1b)); }
  static B Round(const B& in, const B& rk) {
    const uint8_t* sbox = SboxTable();
    uint8_t s[16];
    // SubBytes and ShiftRows: byte (row r, column c) comes from column c + r.
    for (int c = 0; c < 4; ++c) {
      for (int r = 0; r < 4; ++r) s[4 * c + r] = sbox[in.b[4 * ((c + r) & 3) + r]];
    }
    B out;
    for (int c = 0; c < 4; ++c) {
      const uint8_t a0 = s[4 * c], a1 = s[4 * c + 1], a2 = s[4 * c + 2], a3 = s[4 * c + 3];
      const uint8_t all = a0 ^ a1 ^ a2 ^ a3;
      // Expands to 2*a0 ^ 3*a1 ^ a2 ^ a3, a MixColumns row: a0 ^ all leaves a1 ^ a2 ^ a3, and
      // Xtime adds 2*a0 ^ 2*a1.
      out.b[4 * c] = a0 ^ all ^ Xtime(a0 ^ a1) ^ rk.b[4 * c];
      out.b[4 * c + 1] = a1 ^ all ^ Xtime(a1 ^ a2) ^ rk.b[4 * c + 1];
      out.b[4 * c + 2] = a2 ^ all ^ Xtime(a2 ^ a3) ^ rk.b[4 * c + 2];
      out.b[4 * c + 3] = a3 ^ all ^ Xtime(a3 ^ a0) ^ rk.b[4 * c + 3];
    }
    return out;
  }
};

}  // namespace

}  // namespace lib::crypto

// The cipher's templates and their instances are compiled for a processor with AES-NI, so that the
// AES-NI instance inlines the round; the compiler emits no AES instruction for portable code by itself.
#if defined(KORVEX_AESNI) && defined(__clang__)
#pragma clang attribute push(__attribute__((target("aes"))), apply_to = function)
#elif defined(KORVEX_AESNI)
#pragma GCC push_options
#pragma GCC target("aes")
#endif
#include "lib/crypto/aegis_core.h"

namespace lib::crypto {

namespace {

#ifdef KORVEX_AESNI
// _mm_aesenc_si128 performs the whole round, key XOR included, which PortableOps::Round spells
// out. The unaligned load and store matter because callers pass arbitrary byte pointers.
struct AesniOps {
  using B = __m128i;
  static B Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void Store(uint8_t* p, B v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static B Xor(B x, B y) { return _mm_xor_si128(x, y); }
  static B And(B x, B y) { return _mm_and_si128(x, y); }
  static B Round(B in, B rk) { return _mm_aesenc_si128(in, rk); }
};

// Executes AES instructions, so it may run only where the processor has them; the factory hands it
// out after HaveAesRound() says so.
void Aesni128L(const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in,
               uint8_t* out, size_t n, bool decrypt, uint8_t* tag) {
  aegis::Run<aegis::State128L<AesniOps>>(key, nonce, aad, in, out, n, decrypt, tag);
}
void Aesni256(const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in,
              uint8_t* out, size_t n, bool decrypt, uint8_t* tag) {
  aegis::Run<aegis::State256<AesniOps>>(key, nonce, aad, in, out, n, decrypt, tag);
}
#endif

void Portable128L(const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in,
                  uint8_t* out, size_t n, bool decrypt, uint8_t* tag) {
  aegis::Run<aegis::State128L<PortableOps>>(key, nonce, aad, in, out, n, decrypt, tag);
}
void Portable256(const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in,
                 uint8_t* out, size_t n, bool decrypt, uint8_t* tag) {
  aegis::Run<aegis::State256<PortableOps>>(key, nonce, aad, in, out, n, decrypt, tag);
}

}  // namespace

#if defined(KORVEX_AESNI) && defined(__clang__)
#pragma clang attribute pop
#elif defined(KORVEX_AESNI)
#pragma GCC pop_options
#endif

namespace {

using RunFn = void (*)(const uint8_t*, const uint8_t*, std::span<const uint8_t>, const uint8_t*, uint8_t*,
                       size_t, bool, uint8_t*);

constexpr size_t kTag = 16;
// The draft bounds messages and associated data by 2^61 bytes; a span never reaches that here.

template <size_t KeySize>
class Aegis final : public Aead {
 public:
  // Copies KeySize bytes without looking at key.size(); the factories have checked it.
  Aegis(std::span<const uint8_t> key, RunFn run) : run_(run) {
    std::copy_n(key.data(), KeySize, key_.data());
  }
  ~Aegis() override { detail::Wipe(key_.data(), key_.size()); }

  // Both variants take a nonce as long as the key: 16 bytes for AEGIS-128L, 32 for AEGIS-256.
  size_t NonceSize() const override { return KeySize; }
  size_t TagSize() const override { return kTag; }

  // Writes the ciphertext to the first n bytes of out and the tag right behind it: 5 plaintext
  // bytes fill 21 bytes of out. CheckSeal must pass first, since run_ gets raw pointers and checks
  // no length.
  common::Result<void> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                            std::span<const uint8_t> plain, std::span<uint8_t> out) override {
    if (auto ok = detail::CheckSeal(KeySize, kTag, nonce, plain, out); !ok) return ok;
    const size_t n = plain.size();
    run_(key_.data(), nonce.data(), aad, plain.data(), out.data(), n, false, out.data() + n);
    return {};
  }

  common::Result<size_t> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                              std::span<const uint8_t> sealed, std::span<uint8_t> out) override {
    auto checked = detail::CheckOpen(KeySize, kTag, nonce, sealed, out);
    if (!checked) return checked;
    const size_t n = *checked;
    uint8_t tag[kTag], want[kTag];
    // The received tag is set aside before run_ writes to out, so the comparison does not depend
    // on whether the two buffers share memory.
    std::copy_n(sealed.data() + n, kTag, tag);
    run_(key_.data(), nonce.data(), aad, sealed.data(), out.data(), n, true, want);
    if (!detail::TagEqual(tag, want, kTag)) {
      // The plaintext comes out as the tag is computed: none of it leaves when the tag fails.
      detail::Wipe(out.data(), n);
      return common::Fail(ErrOpen);
    }
    return n;
  }

 private:
  RunFn run_;
  std::array<uint8_t, KeySize> key_;
};

}  // namespace

// The size check must come before construction, which copies 16 bytes unconditionally. Without x86
// support in the build, or when HaveAesRound() is false, the portable function is used.
common::Result<AeadPtr> NewAegis128L(std::span<const uint8_t> key) {
  if (key.size() != 16) return detail::BadKeySize();
#ifdef KORVEX_AESNI
  if (HaveAesRound()) return AeadPtr(std::make_unique<Aegis<16>>(key, Aesni128L));
#endif
  return AeadPtr(std::make_unique<Aegis<16>>(key, Portable128L));
}

common::Result<AeadPtr> NewAegis256(std::span<const uint8_t> key) {
  if (key.size() != 32) return detail::BadKeySize();
#ifdef KORVEX_AESNI
  if (HaveAesRound()) return AeadPtr(std::make_unique<Aegis<32>>(key, Aesni256));
#endif
  return AeadPtr(std::make_unique<Aegis<32>>(key, Portable256));
}

std::array<uint8_t, 16> AesRoundForTest(std::span<const uint8_t, 16> in, std::span<const uint8_t, 16> rk) {
  std::array<uint8_t, 16> out;
#ifdef KORVEX_AESNI
  if (HaveAesRound()) {
    AesniOps::Store(out.data(), AesniOps::Round(AesniOps::Load(in.data()), AesniOps::Load(rk.data())));
    return out;
  }
#endif
  PortableOps::Store(out.data(),
                     PortableOps::Round(PortableOps::Load(in.data()), PortableOps::Load(rk.data())));
  return out;
}

}  // namespace lib::crypto
