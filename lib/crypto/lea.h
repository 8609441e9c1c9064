// The LEA block cipher (KS X 3246; 128-bit blocks, 128-, 192- or 256-bit keys) and LEA in GCM
// (12-byte nonce, 16-byte tag).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "lib/crypto/aead.h"
#include "lib/crypto/gcm.h"

namespace lib::crypto {

inline constexpr size_t kLeaBlockSize = 16;

// LEA keyed with a 16-, 24- or 32-byte key; fails with "crypto: invalid key size" otherwise.
common::Result<std::unique_ptr<BlockCipher>> NewLea(std::span<const uint8_t> key);

// LEA-GCM for a key of exactly 16, 24 or 32 bytes.
common::Result<AeadPtr> NewLea128Gcm(std::span<const uint8_t> key);
common::Result<AeadPtr> NewLea192Gcm(std::span<const uint8_t> key);
common::Result<AeadPtr> NewLea256Gcm(std::span<const uint8_t> key);

}  // namespace lib::crypto
