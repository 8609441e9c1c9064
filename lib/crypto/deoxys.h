// Deoxys-II-256-128 (Deoxys v1.43, CAESAR final portfolio): the nonce-misuse-resistant mode over the
// tweakable block cipher Deoxys-BC-384. 32-byte key, 15-byte nonce, 16-byte tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "lib/crypto/aead.h"

namespace lib::crypto {

inline constexpr size_t kDeoxysKeySize = 32;
inline constexpr size_t kDeoxysNonceSize = 15;
inline constexpr size_t kDeoxysTagSize = 16;

common::Result<AeadPtr> NewDeoxysII256(std::span<const uint8_t> key);

}  // namespace lib::crypto
