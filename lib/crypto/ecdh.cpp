/*
 * Creates private keys, derives public keys and computes shared secrets for two curves. The X25519
 * functions hand raw keys to the EVP_PKEY interface, while the P-256 functions do their own point
 * arithmetic on a scalar that P256Scalar has range-checked. Failures come back as one of the fixed
 * errors below, which separate bad input from library trouble. The libcrypto objects the functions
 * create are held by unique_ptr, so an early return frees them.
 */
#include "lib/crypto/ecdh.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <memory>

namespace lib::crypto {

namespace {

const common::Error kErrX25519Key("x25519: invalid key");
const common::Error kErrX25519Zero("x25519: low-order peer key");
const common::Error kErrP256Key("p256: invalid private key");
const common::Error kErrP256Point("p256: invalid public key");
const common::Error kErrLibrary("ecdh: libcrypto failure");
const common::Error kErrRandom("ecdh: random source failed");

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
// Clears the number before freeing it, since these hold private scalars and the shared
// x-coordinate.
struct BnClearFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
// Clears the coordinates too, because the product point in P256Ecdh contains the secret.
struct PointClearFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnClearFree>;
using Point = std::unique_ptr<EC_POINT, PointClearFree>;

// Created on first use, which C++ makes thread-safe, then shared and not freed. It is null if
// creation failed; P256Scalar tests for that, so code that has obtained a scalar can use the group
// without another test.
const EC_GROUP* P256Group() {
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

// The scalar as a constant-time BIGNUM, or null when it is not in [1, n).
Bn P256Scalar(std::span<const uint8_t> private_key) {
  if (private_key.size() != kP256PrivateKeySize || !P256Group()) return nullptr;
  Bn k(BN_secure_new());
  if (!k || !BN_bin2bn(private_key.data(), static_cast<int>(private_key.size()), k.get())) return nullptr;
  // Zero would give the point at infinity, and values from n upwards would duplicate smaller
  // scalars.
  if (BN_is_zero(k.get()) || BN_cmp(k.get(), EC_GROUP_get0_order(P256Group())) >= 0) return nullptr;
  // Asks libcrypto for its constant-time code paths where it offers them for this number.
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  return k;
}

}  // namespace

// Needs no range check, unlike the P-256 generator: X25519 clamps the scalar when it is used, so
// 32 random bytes will do. The key is returned unclamped.
common::Result<Secret<kX25519KeySize>> X25519GeneratePrivateKey() {
  Secret<kX25519KeySize> key;
  if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1) return common::Unexpected(kErrRandom);
  return key;
}

common::Result<std::array<uint8_t, kX25519KeySize>> X25519PublicKey(std::span<const uint8_t> private_key) {
  if (private_key.size() != kX25519KeySize) return common::Unexpected(kErrX25519Key);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  std::array<uint8_t, kX25519KeySize> pub;
  // len goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // second comparison.
  size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return common::Unexpected(kErrLibrary);
  }
  return pub;
}

common::Result<EcdhSecret> X25519(std::span<const uint8_t> private_key,
                                  std::span<const uint8_t> peer_public) {
  if (private_key.size() != kX25519KeySize || peer_public.size() != kX25519KeySize) {
    return common::Unexpected(kErrX25519Key);
  }
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  // Both lengths were checked above, so a null here is reported as a library failure and not as a
  // bad key.
  if (!own || !peer) return common::Unexpected(kErrLibrary);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return common::Unexpected(kErrLibrary);
  // libcrypto refuses a peer of small order (an all-zero result) here.
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) return common::Unexpected(kErrX25519Zero);
  EcdhSecret out;
  size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return common::Unexpected(kErrX25519Zero);
  }
  // Ors all the bytes together without stopping at the first nonzero one, so the loop's time does
  // not depend on the secret.
  uint8_t any = 0;
  for (size_t i = 0; i < out.size(); ++i) any |= out.data()[i];
  if (any == 0) return common::Unexpected(kErrX25519Zero);
  return out;
}

bool P256PrivateKeyValid(std::span<const uint8_t> private_key) { return P256Scalar(private_key) != nullptr; }

common::Result<Secret<kP256PrivateKeySize>> P256GeneratePrivateKey() {
  Secret<kP256PrivateKeySize> key;
  // Rejection sampling: a draw is out of range with probability below 2^-32.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1) return common::Unexpected(kErrRandom);
    // An out-of-range draw is discarded, not reduced modulo n, which would make some keys likelier
    // than others.
    if (P256PrivateKeyValid(key)) return key;
  }
  // Sixty-four rejected draws in a row point to a broken generator, so this is reported as a
  // random source failure.
  return common::Unexpected(kErrRandom);
}

common::Result<std::array<uint8_t, kP256PublicKeySize>> P256PublicKey(std::span<const uint8_t> private_key) {
  Bn k = P256Scalar(private_key);
  if (!k) return common::Unexpected(kErrP256Key);
  const EC_GROUP* group = P256Group();
  std::unique_ptr<BN_CTX, BnCtxFree> bn_ctx(BN_CTX_secure_new());
  Point pub(EC_POINT_new(group));
  std::array<uint8_t, kP256PublicKeySize> out;
  // The scalar is in the generator's position and the other point is null, so this computes k * G.
  // A successful encoding returns its length, 65.
  if (!bn_ctx || !pub || EC_POINT_mul(group, pub.get(), k.get(), nullptr, nullptr, bn_ctx.get()) != 1 ||
      EC_POINT_point2oct(group, pub.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                         bn_ctx.get()) != out.size()) {
    return common::Unexpected(kErrLibrary);
  }
  return out;
}

common::Result<EcdhSecret> P256Ecdh(std::span<const uint8_t> private_key,
                                    std::span<const uint8_t> peer_public) {
  Bn k = P256Scalar(private_key);
  if (!k) return common::Unexpected(kErrP256Key);
  // The size test comes first, so an empty span is not indexed. The 0x04 test also turns away the
  // hybrid encodings 0x06 and 0x07, which have the same 65-byte length and which oct2point would
  // accept.
  if (peer_public.size() != kP256PublicKeySize || peer_public[0] != 0x04) {
    return common::Unexpected(kErrP256Point);
  }
  const EC_GROUP* group = P256Group();
  std::unique_ptr<BN_CTX, BnCtxFree> bn_ctx(BN_CTX_secure_new());
  Point peer(EC_POINT_new(group));
  Point shared(EC_POINT_new(group));
  if (!bn_ctx || !peer || !shared) return common::Unexpected(kErrLibrary);
  // oct2point refuses coordinates that are not on the curve.
  if (EC_POINT_oct2point(group, peer.get(), peer_public.data(), peer_public.size(), bn_ctx.get()) != 1) {
    return common::Unexpected(kErrP256Point);
  }
  // Here the generator's scalar is null, leaving only k * peer.
  if (EC_POINT_mul(group, shared.get(), nullptr, peer.get(), k.get(), bn_ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group, shared.get())) {
    return common::Unexpected(kErrP256Point);
  }
  Bn x(BN_secure_new());
  EcdhSecret out;
  // The padded form keeps leading zeros: an x that fits in 31 bytes still yields 32, the first of
  // them 0. Both sides must agree on this fixed width.
  if (!x || EC_POINT_get_affine_coordinates(group, shared.get(), x.get(), nullptr, bn_ctx.get()) != 1 ||
      BN_bn2binpad(x.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) {
    return common::Unexpected(kErrLibrary);
  }
  return out;
}

}  // namespace lib::crypto
