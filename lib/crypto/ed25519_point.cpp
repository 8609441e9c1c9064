/*
 * Checks and re-encodes curve points and does arithmetic on scalars that must already be below the
 * group order. Points are decompressed with libcrypto big numbers: x is recovered from y through
 * the curve equation, and the result is written back in its one reduced form. The scalar functions
 * share Ed25519ScalarCanonical as their gate and leave the arithmetic itself to libsodium.
 */
#include "lib/crypto/ed25519_point.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

namespace lib::crypto {
namespace {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using BnCtx = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// The result may be null when memory runs out, so test it before use.
Bn NewBn() { return Bn(BN_new(), &BN_free); }

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

}  // namespace

// Returns nothing for a wrong length, a y without a matching x, or a failed allocation. It tests
// that the point is on the curve, not which subgroup it lies in.
std::optional<Ed25519Encoding> CanonicalizeEd25519Point(std::span<const uint8_t> encoded) {
  if (encoded.size() != 32) return std::nullopt;
  BnCtx ctx(BN_CTX_new(), &BN_CTX_free);
  Bn p = NewBn(), d = NewBn(), y = NewBn(), yy = NewBn(), u = NewBn(), v = NewBn(), x2 = NewBn(), t = NewBn();
  if (!ctx || !p || !d || !y || !yy || !u || !v || !x2 || !t) return std::nullopt;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get());
  BN_set_word(t.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  // The inverse and product gave 121665 / 121666; subtracting from p negates it.
  BN_sub(d.get(), p.get(), d.get());

  std::array<uint8_t, 32> bytes{};
  std::copy(encoded.begin(), encoded.end(), bytes.begin());
  // The top bit of the last byte is the parity of x, and it must be cleared before the other 255
  // bits are read as y.
  const bool sign = (bytes[31] & 0x80) != 0;
  bytes[31] &= 0x7f;
  BN_lebin2bn(bytes.data(), 32, y.get());
  // Accepts unreduced input: y = p + 1, encoded as ee ff ... ff 7f, becomes 1.
  BN_nnmod(y.get(), y.get(), p.get(), ctx.get());

  // x^2 = (y^2 - 1) / (d y^2 + 1); the denominator is never zero since -1/d is not a square.
  BN_mod_sqr(yy.get(), y.get(), p.get(), ctx.get());
  BN_one(t.get());
  BN_mod_sub(u.get(), yy.get(), t.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), yy.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), t.get(), p.get(), ctx.get());
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return std::nullopt;
  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  // A null result means x2 has no square root, so no point has this y.
  Bn x(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()), &BN_free);
  if (!x) return std::nullopt;
  // BN_mod_sqrt checks its answer, but a failed check must never pass as a point.
  BN_mod_sqr(t.get(), x.get(), p.get(), ctx.get());
  if (BN_cmp(t.get(), x2.get()) != 0) return std::nullopt;
  // The sign bit picks x or p - x; for x = 0 both are 0.
  if (!BN_is_zero(x.get()) && (BN_is_odd(x.get()) != 0) != sign) BN_sub(x.get(), p.get(), x.get());

  Ed25519Encoding out{};
  BN_bn2lebinpad(y.get(), out.data(), 32);
  // y is below p and leaves the top bit free. With x = 0 the bit stays clear even if the input had
  // it set.
  if (BN_is_odd(x.get())) out[31] |= 0x80;
  return out;
}

// Compares from the most significant byte down, and the first difference decides: a last byte of
// 0x0f is accepted at once, 0x11 refused. A scalar equal to the order passes through the whole
// loop and is refused.
bool Ed25519ScalarCanonical(std::span<const uint8_t> scalar) {
  if (scalar.size() != 32) return false;
  for (size_t i = 32; i-- > 0;) {
    if (scalar[i] != kOrder[i]) return scalar[i] < kOrder[i];
  }
  return false;
}

common::Result<std::array<uint8_t, 32>> Ed25519ScalarAdd(std::span<const uint8_t> r,
                                                         std::span<const uint8_t> k) {
  if (!Ed25519ScalarCanonical(r) || !Ed25519ScalarCanonical(k)) {
    return std::unexpected(common::Error("scalar is not below the group order"));
  }
  std::array<uint8_t, 32> out{};
  // The sum is reduced modulo L, so it can be zero, as with r = L - 1 and k = 1.
  crypto_core_ed25519_scalar_add(out.data(), r.data(), k.data());
  return out;
}

common::Result<Ed25519Encoding> Ed25519PublicFromScalar(std::span<const uint8_t> scalar) {
  if (!Ed25519ScalarCanonical(scalar)) {
    return std::unexpected(common::Error("scalar is not below the group order"));
  }
  Ed25519Encoding out{};
  // libsodium reports an error for a zero scalar, so its valid answer is written directly.
  if (std::all_of(scalar.begin(), scalar.end(), [](uint8_t b) { return b == 0; })) {
    out[0] = 1;  // the neutral element (0, 1)
    return out;
  }
  // sodium_init may be called repeatedly and returns 1 when already done, so only a negative value
  // is a failure. The noclamp variant multiplies by the scalar exactly as given, so sums from
  // Ed25519ScalarAdd match sums of points.
  if (sodium_init() < 0 || crypto_scalarmult_ed25519_base_noclamp(out.data(), scalar.data()) != 0) {
    return std::unexpected(common::Error("scalar multiplication failed"));
  }
  return out;
}

}  // namespace lib::crypto
