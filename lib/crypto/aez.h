// AEZ v5 (Hoang, Krovetz and Rogaway), the variable-length enciphering scheme used as an AEAD: a
// 48-byte key (taken as I, J and L without hashing), a 12-byte nonce, one associated-data string
// and a 16-byte authenticator (tau = 128 bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "lib/crypto/aead.h"

namespace lib::crypto {

inline constexpr size_t kAezKeySize = 48;
inline constexpr size_t kAezNonceSize = 12;
inline constexpr size_t kAezTagSize = 16;

common::Result<AeadPtr> NewAez384(std::span<const uint8_t> key);

// AEZ v5 encryption with a 16-byte authenticator for a nonce of any length and a vector of
// associated-data strings; the AEAD is this with a 12-byte nonce and one string. `out` holds
// plain.size() + 16 bytes and may start at plain's first byte.
common::Result<void> AezSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                             std::span<const std::span<const uint8_t>> ad, std::span<const uint8_t> plain,
                             std::span<uint8_t> out);

}  // namespace lib::crypto
