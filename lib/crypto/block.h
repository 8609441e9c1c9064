// Block ciphers of the older packet crypts, in the forward direction only (their modes never decrypt
// a block): TEA, XTEA, Blowfish and CAST5 with 64-bit blocks, Twofish with 128-bit blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

namespace lib::crypto {

class Block {
 public:
  virtual ~Block() = default;
  virtual size_t BlockSize() const = 0;
  // Encrypts one block; in and out may be the same bytes.
  virtual void Encrypt(const uint8_t* in, uint8_t* out) const = 0;
};

using BlockPtr = std::unique_ptr<Block>;

// Each fails with "crypto: invalid key size" for a key length the cipher does not take.
// TEA: a 16-byte key; `rounds` Feistel rounds, even and at least 2 (64 is the cipher's own count).
common::Result<BlockPtr> NewTea(std::span<const uint8_t> key, int rounds = 64);
// XTEA: a 16-byte key, 64 rounds.
common::Result<BlockPtr> NewXtea(std::span<const uint8_t> key);
// Twofish: a 16-, 24- or 32-byte key.
common::Result<BlockPtr> NewTwofish(std::span<const uint8_t> key);
// Blowfish: a key of 4 to 56 bytes.
common::Result<BlockPtr> NewBlowfish(std::span<const uint8_t> key);
// CAST5 (RFC 2144): a key of 5 to 16 bytes, from OpenSSL's legacy provider in a library context of
// this module's own, so the process's default context is left as it is. Fails with "crypto: cipher
// unavailable" where the provider cannot be loaded.
common::Result<BlockPtr> NewCast5(std::span<const uint8_t> key);

}  // namespace lib::crypto
