// Ascon-128 and Ascon-128a (Ascon v1.2): 16-byte key, 16-byte nonce, 16-byte tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "lib/crypto/aead.h"

namespace lib::crypto {

inline constexpr size_t kAsconKeySize = 16;
inline constexpr size_t kAsconNonceSize = 16;
inline constexpr size_t kAsconTagSize = 16;

// Ascon-128: 8-byte rate, 6 rounds between blocks.
common::Result<AeadPtr> NewAscon128(std::span<const uint8_t> key);
// Ascon-128a: 16-byte rate, 8 rounds between blocks.
common::Result<AeadPtr> NewAscon128a(std::span<const uint8_t> key);

}  // namespace lib::crypto
