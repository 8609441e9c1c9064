// Diffie-Hellman on X25519 (RFC 7748) and P-256 (uncompressed points, x-coordinate secrets), over
// libcrypto. Every peer value is checked: length, and for P-256 that the point is on the curve.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "lib/crypto/secret.h"

namespace lib::crypto {

inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kP256PrivateKeySize = 32;
inline constexpr size_t kP256PublicKeySize = 65;  // 0x04 || x || y
inline constexpr size_t kEcdhSecretSize = 32;

using EcdhSecret = Secret<kEcdhSecretSize>;

// A fresh X25519 private key.
common::Result<Secret<kX25519KeySize>> X25519GeneratePrivateKey();

// The public key of a 32-byte private key.
common::Result<std::array<uint8_t, kX25519KeySize>> X25519PublicKey(std::span<const uint8_t> private_key);

// X25519(private_key, peer_public); fails on a wrong length and on the all-zero result of a
// small-order peer key.
common::Result<EcdhSecret> X25519(std::span<const uint8_t> private_key, std::span<const uint8_t> peer_public);

// Whether 32 bytes, big-endian, are a valid P-256 private scalar (1 <= k < n).
bool P256PrivateKeyValid(std::span<const uint8_t> private_key);

// A fresh P-256 private key.
common::Result<Secret<kP256PrivateKeySize>> P256GeneratePrivateKey();

// The uncompressed public point of a private scalar.
common::Result<std::array<uint8_t, kP256PublicKeySize>> P256PublicKey(std::span<const uint8_t> private_key);

// The x-coordinate of private_key * peer_public; the peer point must be uncompressed and on the curve.
common::Result<EcdhSecret> P256Ecdh(std::span<const uint8_t> private_key,
                                    std::span<const uint8_t> peer_public);

}  // namespace lib::crypto
