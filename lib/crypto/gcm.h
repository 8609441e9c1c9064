// GCM (NIST SP 800-38D) over any 128-bit block cipher, with a 12-byte nonce and a 16-byte tag, for
// the block ciphers that libcrypto lacks (LEA). GHASH runs on PCLMULQDQ where the processor has it,
// otherwise on a portable multiplication whose time does not depend on the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "lib/crypto/aead.h"

namespace lib::crypto {

inline constexpr size_t kGcmBlockSize = 16;

// A keyed 128-bit block cipher, encryption direction only; wipes its key schedule when destroyed.
class BlockCipher {
 public:
  virtual ~BlockCipher() = default;
  // Encrypts n consecutive 16-byte blocks; in and out may be the same buffer.
  virtual void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t n) const = 0;
};

// The GCM AEAD over `cipher` (12-byte nonce, 16-byte tag).
AeadPtr NewGcm(std::unique_ptr<BlockCipher> cipher);

namespace gcm {

// GHASH under the hash key H: absorbs data zero-padded to whole blocks, then the two bit lengths.
class Ghash {
 public:
  explicit Ghash(const uint8_t h[16]);
  ~Ghash();
  Ghash(const Ghash&) = delete;
  Ghash& operator=(const Ghash&) = delete;

  // Starts a new message with the same key.
  void Reset();
  // Absorbs `data`, the last block zero-padded.
  void Update(std::span<const uint8_t> data);
  // Absorbs the lengths (in bytes; hashed in bits) and writes the digest.
  void Final(uint64_t aad_bytes, uint64_t text_bytes, uint8_t out[16]);

 private:
  void Blocks(const uint8_t* p, size_t n);

  bool clmul_;
  alignas(16) uint8_t h_[16];  // the key; byte-reversed for the PCLMULQDQ path
  alignas(16) uint8_t y_[16];  // the running digest, kept like h_
  uint64_t hh_, hl_;           // the key as two big-endian halves, for the portable path
};

// Tests compare the two GHASH paths on a machine that has PCLMULQDQ.
void DisableClmulForTesting(bool disable);

}  // namespace gcm

}  // namespace lib::crypto
