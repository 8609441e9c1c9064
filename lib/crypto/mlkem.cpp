/*
 * Implements ML-KEM-768 on top of OpenSSL's SHA-3 and SHAKE. The Pke functions form an inner
 * public-key encryption over vectors of three polynomials, which are sampled from hashes,
 * multiplied in the NTT domain and packed into bytes. Encapsulation hashes a random message with
 * the key to get both the shared secret and the encryption randomness, so decapsulation can
 * decrypt, encrypt again and compare. Coefficients stay in [0, q) between steps, and the helpers
 * rely on it.
 */
#include "lib/crypto/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <initializer_list>

namespace lib::crypto {

namespace {

constexpr uint32_t kQ = 3329;
constexpr size_t kN = 256;
// InnerProduct sizes its accumulators for three terms, and the matrix and noise counters follow
// this value as well.
constexpr size_t kK = 3;
constexpr size_t kPolyBytes = 384;                // one polynomial at 12 bits per coefficient
constexpr size_t kPkeKeyBytes = kK * kPolyBytes;  // 1152
constexpr size_t kDu = 10;
constexpr size_t kDv = 4;
constexpr size_t kUBytes = kK * 32 * kDu;  // 960
constexpr size_t kEtaBytes = 64 * 2;       // PRF output for eta = 2
constexpr size_t kShake128Rate = 168;

// In numbers: 1152 + 32 = 1184 for the encapsulation key, 2304 + 96 = 2400 for the decapsulation
// key, 960 + 128 = 1088 for the ciphertext.
static_assert(kPkeKeyBytes + 32 == kMlKem768EncapsulationKeySize);
static_assert(2 * kPkeKeyBytes + 96 == kMlKem768DecapsulationKeySize);
static_assert(kUBytes + 32 * kDv == kMlKem768CiphertextSize);

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

const common::Error kErrEncapsulationKey("mlkem: invalid encapsulation key");
const common::Error kErrDecapsulationKey("mlkem: invalid decapsulation key");
const common::Error kErrCiphertext("mlkem: invalid ciphertext");
const common::Error kErrSeed("mlkem: invalid seed length");
const common::Error kErrRandom("mlkem: random source failed");

// Wipes a local holding secret material when the scope ends.
template <typename T>
class WipeOnExit {
 public:
  // Keeps a reference, so it must be declared after the value it guards: locals are destroyed in
  // reverse order, and the wipe then runs while the value still exists.
  explicit WipeOnExit(T& value) : value_(value) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { Wipe(&value_, sizeof(T)); }

 private:
  T& value_;
};

// --- Arithmetic mod q, without data-dependent branches or divisions ---

// a in [0, 2q) -> a mod q.
inline uint16_t CSub(uint32_t a) {
  int32_t r = static_cast<int32_t>(a) - static_cast<int32_t>(kQ);
  // The shift turns a negative r into an all-ones mask, so q is added back only then: 3330 gives
  // 1, while 5 becomes -3324 and returns to 5.
  r += (r >> 31) & static_cast<int32_t>(kQ);
  return static_cast<uint16_t>(r);
}

// x mod q for any 32-bit x (Barrett, multiplier floor(2^32 / q)).
inline uint16_t Reduce(uint32_t x) {
  // The multiplier is rounded down, so the quotient is exact or one too small and the rest stays
  // below 2q for CSub. For x = 3329 t comes out as 0 and CSub makes the rest 0.
  uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(x) * 1290167u) >> 32);
  return CSub(x - t * kQ);
}

// One factor may be as large as 2q, as in InvNtt; the product still fits well within 32 bits.
inline uint16_t MulMod(uint32_t a, uint32_t b) { return Reduce(a * b); }

// round(2^d * x / q) mod 2^d; the division is a multiplication exact for numerators below 2^23.
inline uint16_t Compress(uint32_t x, unsigned d) {
  // Adding q / 2 rounds to nearest, and the mask folds 2^d back to 0. For d = 1, x = 833 gives
  // 3330 / 3329 = 1, while x = 2497 gives 6658 / 3329 = 2, which becomes 0; so 833 to 2496 map to
  // 1.
  uint64_t n = (static_cast<uint64_t>(x) << d) + kQ / 2;
  return static_cast<uint16_t>(((n * 2580335u) >> 33) & ((1u << d) - 1));
}

// Rounds y * q / 2^d to nearest. With d = 1, y = 1 gives 3330 / 2 = 1665, about half of q.
// Compress lost the low bits, so this returns a value only near the first one.
inline uint16_t Decompress(uint32_t y, unsigned d) {
  return static_cast<uint16_t>((y * kQ + (1u << (d - 1))) >> d);
}

// Branches on its exponent, which is fine because it only builds the two constant tables below.
constexpr uint32_t PowMod(uint32_t base, uint32_t exp) {
  uint64_t r = 1, b = base;
  while (exp) {
    if (exp & 1) r = r * b % kQ;
    b = b * b % kQ;
    exp >>= 1;
  }
  return static_cast<uint32_t>(r);
}

constexpr uint32_t BitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^BitRev7(i) and the base-case factors zeta^(2 BitRev7(i) + 1), zeta = 17.
constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = static_cast<uint16_t>(PowMod(17, BitRev7(i)));
  return z;
}();
// Entry p belongs to the coefficient pair 2p, 2p + 1 in InnerProduct. The first two are 17 and
// 3312, which is -17 mod q.
constexpr std::array<uint16_t, 128> kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = static_cast<uint16_t>(PowMod(17, 2 * BitRev7(i) + 1));
  return g;
}();

// Works in place and stops at len = 2, because q has 256th roots of unity but no 512th. The result
// is 128 pairs, each a polynomial of degree one, and not 256 separate values. The layers use zetas
// 1 to 127, one per block.
void Ntt(Poly& f) {
  size_t k = 1;
  for (size_t len = 128; len >= 2; len >>= 1) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[k++];
      for (size_t j = start; j < start + len; ++j) {
        const uint16_t t = MulMod(zeta, f[j + len]);
        // Adding q keeps the difference from going below zero. The upper half must be written
        // first, since both lines need the old f[j].
        f[j + len] = CSub(f[j] + kQ - t);
        f[j] = CSub(f[j] + t);
      }
    }
  }
}

// Undoes the layers of Ntt in reverse order, reading the zetas from 127 down to 1. Each of the
// seven layers doubles the values, so the result is 128 times too large until the last loop: 128 *
// 3303 = 127 * 3329 + 1.
void InvNtt(Poly& f) {
  size_t k = 127;
  for (size_t len = 2; len <= 128; len <<= 1) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[k--];
      for (size_t j = start; j < start + len; ++j) {
        const uint16_t t = f[j];
        f[j] = CSub(t + f[j + len]);
        f[j + len] = MulMod(zeta, f[j + len] + kQ - t);
      }
    }
  }
  for (auto& c : f) c = MulMod(c, 3303);  // 128^-1 mod q
}

// sum_i a[i] * b[i] in the NTT domain.
Poly InnerProduct(const PolyVec& a, const PolyVec& b) {
  std::array<uint32_t, kN> acc{};  // each term stays below 2q^2, three of them below 2^32
  for (size_t i = 0; i < kK; ++i) {
    for (size_t p = 0; p < kN / 2; ++p) {
      const uint32_t a0 = a[i][2 * p], a1 = a[i][2 * p + 1];
      const uint32_t b0 = b[i][2 * p], b1 = b[i][2 * p + 1];
      // Multiplies a0 + a1 X by b0 + b1 X modulo X^2 - gamma, so the X^2 term comes back as a1 *
      // b1 * gamma. That product is reduced before the factor gamma, as three full factors would
      // overflow 32 bits.
      acc[2 * p] += a0 * b0 + static_cast<uint32_t>(MulMod(a1, b1)) * kGammas[p];
      acc[2 * p + 1] += a0 * b1 + a1 * b0;
    }
  }
  Poly out;
  for (size_t c = 0; c < kN; ++c) out[c] = Reduce(acc[c]);
  return out;
}

void Add(Poly& a, const Poly& b) {
  for (size_t c = 0; c < kN; ++c) a[c] = CSub(a[c] + b[c]);
}

// --- Encodings ---

// ByteEncode_d: 256 values of d bits each, least significant bit first; writes 32 * d bytes.
void Encode(const Poly& f, unsigned d, uint8_t* out) {
  // Values must already be below 2^d, or their high bits would be ORed into the next one. With d =
  // 12, 0xABC and 0xDEF come out as BC FA DE. Nothing is left over at the end, because 256 * d is
  // a multiple of 8.
  uint64_t acc = 0;
  unsigned bits = 0;
  for (size_t c = 0; c < kN; ++c) {
    acc |= static_cast<uint64_t>(f[c]) << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d of 32 * d bytes; values are raw d-bit integers (callers reduce where d = 12).
void Decode(const uint8_t* in, unsigned d, Poly& f) {
  uint64_t acc = 0;
  unsigned bits = 0;
  const uint64_t mask = (1u << d) - 1;
  for (size_t c = 0; c < kN; ++c) {
    // Takes a byte only when the bits run short, so no byte past 32 * d is read.
    while (bits < d) {
      acc |= static_cast<uint64_t>(*in++) << bits;
      bits += 8;
    }
    f[c] = static_cast<uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

// PkeEncrypt depends on this reduction during decapsulation: FromBytes checks length and hash of a
// key, but not that its coefficients are below q.
void DecodeReduced12(const uint8_t* in, Poly& f) {
  Decode(in, 12, f);
  for (auto& c : f) c = CSub(c);  // 12-bit values are below 2q
}

// --- Hashes and samplers ---

void Digest(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out,
            size_t out_len) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  if (ok) {
    // SHAKE gives as many bytes as asked. A SHA-3 hash ignores out_len and writes its fixed size,
    // so out must have room for all of it.
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
      ok = EVP_DigestFinalXOF(ctx, out, out_len) == 1;
    } else {
      ok = EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
    }
  }
  EVP_MD_CTX_free(ctx);
  // The hashes are built into libcrypto; failing here means no memory for a context.
  if (!ok) std::abort();
}

// SampleNTT(rho || j || i): rejection sampling of one matrix entry from SHAKE128 (public data).
void SampleNtt(const uint8_t* rho, uint8_t j, uint8_t i, Poly& a) {
  const uint8_t index[2] = {j, i};
  std::array<uint8_t, kShake128Rate * 12> buf;
  // The first try takes 504 bytes, which hold 336 candidates, of which about 81 percent fall below
  // q. If 256 are not reached, it starts over with one more block. Shorter SHAKE output is a
  // prefix of longer output, so the result does not depend on how many tries were made.
  for (size_t len = kShake128Rate * 3; len <= buf.size(); len += kShake128Rate) {
    Digest(EVP_shake128(), {std::span(rho, 32), std::span(index)}, buf.data(), len);
    size_t n = 0;
    for (size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      // Three bytes hold two 12-bit candidates: 12 34 56 gives d1 = 0x412 and d2 = 0x563.
      const uint16_t d1 = static_cast<uint16_t>(buf[p] | ((buf[p + 1] & 0x0f) << 8));
      const uint16_t d2 = static_cast<uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
      if (d1 < kQ) a[n++] = d1;
      // d1 may just have filled the last place, so the count is tested again.
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
    if (n == kN) return;
  }
  std::abort();  // needs more than 2016 bytes of SHAKE128 output: probability far below 2^-100
}

void ExpandMatrix(const uint8_t* rho, Matrix& a) {
  for (uint8_t i = 0; i < kK; ++i) {
    // The column index is hashed before the row. Swapping them would build the transposed matrix,
    // and keys would no longer work with other implementations.
    for (uint8_t j = 0; j < kK; ++j) SampleNtt(rho, j, i, a[i][j]);
  }
}

// SamplePolyCBD_2(PRF_2(seed, n)).
void SampleCbd(const uint8_t* seed, uint8_t n, Poly& f) {
  std::array<uint8_t, kEtaBytes> buf;
  WipeOnExit wipe(buf);
  // Separates the polynomials drawn from one seed, so callers must not use the same n twice with
  // it.
  const uint8_t nonce[1] = {n};
  Digest(EVP_shake256(), {std::span(seed, 32), std::span(nonce)}, buf.data(), buf.size());
  for (size_t c = 0; c < kN; ++c) {
    // Each coefficient uses four bits, the count in the low two minus the count in the high two,
    // so it lies in -2 to 2. The bits 1100 give 0 - 2, stored as 3327.
    const uint32_t bits = (buf[c >> 1] >> (4 * (c & 1))) & 0x0f;
    const uint32_t x = (bits & 1) + ((bits >> 1) & 1);
    const uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    f[c] = CSub(x + kQ - y);
  }
}

// --- K-PKE ---

void PkeKeyGen(const uint8_t* d, uint8_t* ek, uint8_t* dk_pke) {
  std::array<uint8_t, 64> rho_sigma;
  WipeOnExit wipe_seed(rho_sigma);
  const uint8_t k[1] = {kK};
  Digest(EVP_sha3_512(), {std::span(d, 32), std::span(k)}, rho_sigma.data(), 64);
  const uint8_t* rho = rho_sigma.data();
  const uint8_t* sigma = rho_sigma.data() + 32;

  Matrix a;
  ExpandMatrix(rho, a);
  PolyVec s, e;
  WipeOnExit wipe_s(s);
  WipeOnExit wipe_e(e);
  // Runs on from s to e, so the six polynomials use 0 to 5 and none shares its noise with another.
  uint8_t n = 0;
  for (auto& p : s) SampleCbd(sigma, n++, p);
  for (auto& p : e) SampleCbd(sigma, n++, p);
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  for (size_t i = 0; i < kK; ++i) {
    Poly t = InnerProduct(a[i], s);
    Add(t, e[i]);
    Encode(t, 12, ek + i * kPolyBytes);
    // s is stored in NTT form, which is why PkeDecrypt decodes it without a transform.
    Encode(s[i], 12, dk_pke + i * kPolyBytes);
  }
  // Closes the public key, so that PkeEncrypt can rebuild the same matrix from it.
  std::copy(rho, rho + 32, ek + kPkeKeyBytes);
}

// Uses no randomness beyond r: the same key, message and r give the same bytes, and the comparison
// in Decapsulate rests on that.
void PkeEncrypt(const uint8_t* ek, const uint8_t* m, const uint8_t* r, uint8_t* ct) {
  PolyVec t;
  for (size_t i = 0; i < kK; ++i) DecodeReduced12(ek + i * kPolyBytes, t[i]);
  Matrix a;
  ExpandMatrix(ek + kPkeKeyBytes, a);

  PolyVec y, e1;
  Poly e2, mu, v;
  WipeOnExit wipe_y(y);
  WipeOnExit wipe_e1(e1);
  WipeOnExit wipe_e2(e2);
  WipeOnExit wipe_mu(mu);
  WipeOnExit wipe_v(v);
  uint8_t n = 0;
  for (auto& p : y) SampleCbd(r, n++, p);
  for (auto& p : e1) SampleCbd(r, n++, p);
  SampleCbd(r, n++, e2);
  for (auto& p : y) Ntt(p);

  for (size_t i = 0; i < kK; ++i) {
    PolyVec column;
    // Takes column i where PkeKeyGen took row i. This transposition lets the large terms cancel in
    // PkeDecrypt.
    for (size_t j = 0; j < kK; ++j) column[j] = a[j][i];
    Poly u = InnerProduct(column, y);
    InvNtt(u);
    // The noise was not transformed, so it can only be added after InvNtt.
    Add(u, e1[i]);
    for (auto& c : u) c = Compress(c, kDu);
    Encode(u, kDu, ct + i * 32 * kDu);
  }
  v = InnerProduct(t, y);
  InvNtt(v);
  Add(v, e2);
  for (size_t c = 0; c < kN; ++c) {
    const uint32_t bit = (m[c >> 3] >> (c & 7)) & 1;
    // A 1 bit becomes 1665, half of q, and a 0 bit stays 0. The mask avoids a branch on the secret
    // message.
    mu[c] = static_cast<uint16_t>((0u - bit) & ((kQ + 1) / 2));
  }
  Add(v, mu);
  for (auto& c : v) c = Compress(c, kDv);
  Encode(v, kDv, ct + kUBytes);
}

void PkeDecrypt(const uint8_t* dk_pke, const uint8_t* ct, uint8_t* m) {
  PolyVec u, s;
  Poly v, w;
  WipeOnExit wipe_s(s);
  WipeOnExit wipe_w(w);
  for (size_t i = 0; i < kK; ++i) {
    Decode(ct + i * 32 * kDu, kDu, u[i]);
    for (auto& c : u[i]) c = Decompress(c, kDu);
    Ntt(u[i]);
    DecodeReduced12(dk_pke + i * kPolyBytes, s[i]);
  }
  Decode(ct + kUBytes, kDv, v);
  for (auto& c : v) c = Decompress(c, kDv);
  w = InnerProduct(s, u);
  InvNtt(w);
  // The difference is the encoded message bit plus small noise. Values near 1665 give 1, and those
  // near 0 or q give 0: 1765 is read as 1, 3300 as 0.
  for (size_t c = 0; c < kN; ++c) w[c] = Compress(CSub(v[c] + kQ - w[c]), 1);
  Encode(w, 1, m);
}

// The modulus check: every 12-bit coefficient of the key is below q.
bool EncapsulationKeyValid(std::span<const uint8_t> ek) {
  if (ek.size() != kMlKem768EncapsulationKeySize) return false;
  for (size_t i = 0; i < kK; ++i) {
    Poly t;
    // Decoded raw on purpose: DecodeReduced12 would hide the values this check looks for.
    Decode(ek.data() + i * kPolyBytes, 12, t);
    for (auto c : t) {
      if (c >= kQ) return false;
    }
  }
  return true;
}

}  // namespace

common::Result<MlKem768Encapsulation> MlKem768EncapsulateDerand(std::span<const uint8_t> encapsulation_key,
                                                                std::span<const uint8_t> m) {
  if (m.size() != kMlKemSeedSize) return common::Unexpected(kErrSeed);
  if (!EncapsulationKeyValid(encapsulation_key)) return common::Unexpected(kErrEncapsulationKey);
  std::array<uint8_t, 32> h;
  // Hashing the key into the next step ties the shared secret to this very key.
  Digest(EVP_sha3_256(), {encapsulation_key}, h.data(), h.size());
  std::array<uint8_t, 64> k_r;
  WipeOnExit wipe(k_r);
  // The first 32 bytes become the shared secret, the last 32 the randomness for PkeEncrypt.
  Digest(EVP_sha3_512(), {m, std::span<const uint8_t>(h)}, k_r.data(), k_r.size());
  MlKem768Encapsulation out;
  PkeEncrypt(encapsulation_key.data(), m.data(), k_r.data() + 32, out.ciphertext.data());
  std::copy(k_r.begin(), k_r.begin() + 32, out.shared_secret.data());
  return out;
}

common::Result<MlKem768Encapsulation> MlKem768Encapsulate(std::span<const uint8_t> encapsulation_key) {
  Secret<kMlKemSeedSize> m;
  if (RAND_priv_bytes(m.data(), static_cast<int>(m.size())) != 1) return common::Unexpected(kErrRandom);
  return MlKem768EncapsulateDerand(encapsulation_key, m);
}

common::Result<MlKem768DecapsulationKey> MlKem768DecapsulationKey::FromSeed(std::span<const uint8_t> d,
                                                                            std::span<const uint8_t> z) {
  if (d.size() != kMlKemSeedSize || z.size() != kMlKemSeedSize) return common::Unexpected(kErrSeed);
  // Layout of dk_: s at 0, the encapsulation key at 1152, its hash at 2336 and z at 2368.
  // Decapsulate relies on the same offsets.
  MlKem768DecapsulationKey key;
  uint8_t* dk = key.dk_.data();
  uint8_t* ek = dk + kPkeKeyBytes;
  PkeKeyGen(d.data(), ek, dk);
  Digest(EVP_sha3_256(), {std::span<const uint8_t>(ek, kMlKem768EncapsulationKeySize)},
         ek + kMlKem768EncapsulationKeySize, 32);
  std::copy(z.begin(), z.end(), ek + kMlKem768EncapsulationKeySize + 32);
  return key;
}

common::Result<MlKem768DecapsulationKey> MlKem768DecapsulationKey::Generate() {
  Secret<2 * kMlKemSeedSize> seeds;
  if (RAND_priv_bytes(seeds.data(), static_cast<int>(seeds.size())) != 1) {
    return common::Unexpected(kErrRandom);
  }
  // The first half is d, which the key pair grows from; the second is z, used only for the
  // rejection secret, so the two must be independent.
  return FromSeed(std::span(seeds.data(), 32), std::span(seeds.data() + 32, 32));
}

common::Result<MlKem768DecapsulationKey> MlKem768DecapsulationKey::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kMlKem768DecapsulationKeySize) return common::Unexpected(kErrDecapsulationKey);
  // The hash check: H(ek) as stored must be the hash of the embedded encapsulation key.
  std::array<uint8_t, 32> h;
  Digest(EVP_sha3_256(), {bytes.subspan(kPkeKeyBytes, kMlKem768EncapsulationKeySize)}, h.data(), h.size());
  if (CRYPTO_memcmp(h.data(), bytes.data() + kPkeKeyBytes + kMlKem768EncapsulationKeySize, 32) != 0) {
    return common::Unexpected(kErrDecapsulationKey);
  }
  MlKem768DecapsulationKey key;
  std::copy(bytes.begin(), bytes.end(), key.dk_.data());
  return key;
}

// A view into dk_ and not a copy, so it must not outlive the key object.
std::span<const uint8_t> MlKem768DecapsulationKey::EncapsulationKey() const {
  return std::span<const uint8_t>(dk_.data() + kPkeKeyBytes, kMlKem768EncapsulationKeySize);
}

common::Result<MlKemSharedSecret> MlKem768DecapsulationKey::Decapsulate(
    std::span<const uint8_t> ciphertext) const {
  // Wrong length is the only error reported. An altered ciphertext of the right size still
  // succeeds, but yields a secret that the sender does not have.
  if (ciphertext.size() != kMlKem768CiphertextSize) return common::Unexpected(kErrCiphertext);
  const uint8_t* dk_pke = dk_.data();
  const uint8_t* ek = dk_pke + kPkeKeyBytes;
  const uint8_t* h = ek + kMlKem768EncapsulationKeySize;
  const uint8_t* z = h + 32;

  std::array<uint8_t, 32> m;
  std::array<uint8_t, 64> k_r;
  MlKemSharedSecret rejection;
  std::array<uint8_t, kMlKem768CiphertextSize> again;
  WipeOnExit wipe_m(m);
  WipeOnExit wipe_kr(k_r);
  PkeDecrypt(dk_pke, ciphertext.data(), m.data());
  Digest(EVP_sha3_512(), {std::span<const uint8_t>(m), std::span(h, 32)}, k_r.data(), k_r.size());
  // Computed for good ciphertexts too, so the work done does not show which secret is returned.
  Digest(EVP_shake256(), {std::span(z, 32), ciphertext}, rejection.data(), rejection.size());
  PkeEncrypt(ek, m.data(), k_r.data() + 32, again.data());

  // Keep K' when the ciphertext re-encrypts to itself, else the rejection secret; no branch on it.
  const uint32_t differs =
      static_cast<uint32_t>(CRYPTO_memcmp(again.data(), ciphertext.data(), again.size()));
  // Turns any difference into a full mask: 0 stays 0x00, while 1 | 0xFFFFFFFF has its top bit set
  // and gives 0xFF.
  const uint8_t keep_rejection = static_cast<uint8_t>(0u - ((differs | (0u - differs)) >> 31));
  MlKemSharedSecret out;
  for (size_t i = 0; i < out.size(); ++i) {
    out.data()[i] = static_cast<uint8_t>((k_r[i] & ~keep_rejection) | (rejection.data()[i] & keep_rejection));
  }
  return out;
}

}  // namespace lib::crypto
