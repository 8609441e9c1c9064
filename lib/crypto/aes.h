// AES-128 single blocks (ECB, as QUIC header protection uses it) and AES-128-GCM opening.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace lib::crypto {

inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kAes128KeySize = 16;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// The failure of an AEAD open whose tag does not verify: "cipher: message authentication failed".
extern const common::Error ErrOpen;

// Encrypts one 16-byte block under a 16-byte key.
common::Result<std::array<uint8_t, kAesBlockSize>> Aes128EncryptBlock(std::span<const uint8_t> key,
                                                                      std::span<const uint8_t> block);

// Decrypts `sealed` (ciphertext followed by the 16-byte tag) into `out`, which must hold
// sealed.size() - 16 bytes and may alias `sealed`. Returns the plaintext length.
common::Result<size_t> Aes128GcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                     std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                                     std::span<uint8_t> out);

// Seals `plain` into `out` (plain.size() + 16 bytes: ciphertext, then the tag).
common::Result<void> Aes128GcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                   std::span<const uint8_t> aad, std::span<const uint8_t> plain,
                                   std::span<uint8_t> out);

}  // namespace lib::crypto
