// Keystream ciphers of the older proxy formats: AES in CTR and full-block CFB mode, RC4, and ChaCha20
// with its three nonce layouts (a keystream keeps its position between calls); and single AES blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

namespace lib::crypto {

// "crypto: keystream exhausted": the 32-bit block counter of the RFC 8439 layout would wrap.
extern const common::Error ErrKeystreamExhausted;

class Keystream {
 public:
  virtual ~Keystream() = default;
  // Transforms `in` into `out` (same size; may be the same bytes). A failed call changes nothing
  // and every later call fails too.
  virtual common::Result<void> Xor(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
};

using KeystreamPtr = std::unique_ptr<Keystream>;

// AES under a 16-, 24- or 32-byte key ("crypto: invalid key size" otherwise), with a 16-byte IV.
common::Result<KeystreamPtr> NewAesCtr(std::span<const uint8_t> key, std::span<const uint8_t> iv);
common::Result<KeystreamPtr> NewAesCfb(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                       bool encrypt);
// RC4 keyed with `key` as it stands (any length from 1 to 256 bytes).
common::Result<KeystreamPtr> NewRc4(std::span<const uint8_t> key);
// ChaCha20 with an 8-byte nonce and a 64-bit block counter.
common::Result<KeystreamPtr> NewChacha20(std::span<const uint8_t> key, std::span<const uint8_t> nonce);
// ChaCha20 of RFC 8439: a 12-byte nonce and a 32-bit block counter, from `counter` on. Fails with
// ErrKeystreamExhausted rather than let the counter wrap and reuse keystream.
common::Result<KeystreamPtr> NewChacha20Ietf(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                             uint32_t counter = 0);
// XChaCha20: a 24-byte nonce.
common::Result<KeystreamPtr> NewXChacha20(std::span<const uint8_t> key, std::span<const uint8_t> nonce);

// One AES block (16 bytes) under a 16-, 24- or 32-byte key, the ECB mode of single-block headers.
common::Result<void> AesEncryptBlock(std::span<const uint8_t> key, std::span<const uint8_t> in,
                                     std::span<uint8_t> out);
common::Result<void> AesDecryptBlock(std::span<const uint8_t> key, std::span<const uint8_t> in,
                                     std::span<uint8_t> out);

}  // namespace lib::crypto
