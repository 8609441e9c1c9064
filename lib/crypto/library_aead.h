// The AEADs OpenSSL and libsodium compute: AES-GCM and AES-CCM (12-byte nonce, 16-byte tag),
// ChaCha20-Poly1305 (RFC 8439) and XChaCha20-Poly1305 (24-byte nonce).
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"
#include "lib/crypto/aead.h"

namespace lib::crypto {

// AES-GCM under a 16-, 24- or 32-byte key.
common::Result<AeadPtr> NewAesGcm(std::span<const uint8_t> key);
// AES-CCM under a 16-, 24- or 32-byte key; a message holds at most 2^24 - 1 bytes.
common::Result<AeadPtr> NewAesCcm(std::span<const uint8_t> key);
common::Result<AeadPtr> NewChacha20Poly1305(std::span<const uint8_t> key);
common::Result<AeadPtr> NewXChacha20Poly1305(std::span<const uint8_t> key);

}  // namespace lib::crypto
