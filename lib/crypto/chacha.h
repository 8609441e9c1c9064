// ChaCha with the round count as a parameter (RFC 8439 layout: 256-bit key, 32-bit block counter,
// 96-bit nonce), and the RFC 8439 AEAD built on it.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"
#include "lib/crypto/aead.h"

namespace lib::crypto {

inline constexpr size_t kChachaKeySize = 32;
inline constexpr size_t kChachaNonceSize = 12;

// XORs the keystream of `rounds` rounds (8, 12 or 20), starting at block `counter`, into `in` and
// writes the result to `out` (same size; may be the same bytes). The caller keeps the message within
// the 2^32 blocks the counter reaches.
void ChachaXor(std::span<const uint8_t, kChachaKeySize> key, std::span<const uint8_t, kChachaNonceSize> nonce,
               uint32_t counter, int rounds, std::span<const uint8_t> in, std::span<uint8_t> out);

// ChaCha-Poly1305 of RFC 8439 with `rounds` ChaCha rounds: a 32-byte key, 12-byte nonce, 16-byte tag.
common::Result<AeadPtr> NewChachaPoly1305(std::span<const uint8_t> key, int rounds);
// The 8-round one.
common::Result<AeadPtr> NewChacha8Poly1305(std::span<const uint8_t> key);

}  // namespace lib::crypto
