// AES-GCM-SIV (RFC 8452) on libcrypto's AES block: 16- or 32-byte key, 12-byte nonce, 16-byte tag.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"
#include "lib/crypto/aead.h"

namespace lib::crypto {

common::Result<AeadPtr> NewAesGcmSiv(std::span<const uint8_t> key);

}  // namespace lib::crypto
