// One face for every AEAD the engine seals streams and packets with, whichever library or code of
// ours computes it. Callers pick a cipher by its lower-case name and never special-case one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.h"

namespace lib::crypto {

// A keyed AEAD. Seal and Open take the nonce of one message; the object keeps no per-message state,
// so one object may seal many messages (from one thread at a time). Its key and key schedule are
// wiped when it is destroyed.
class Aead {
 public:
  virtual ~Aead() = default;

  virtual size_t NonceSize() const = 0;
  virtual size_t TagSize() const = 0;

  // Writes the ciphertext followed by the tag into `out`, which must hold plain.size() + TagSize()
  // bytes and may start at plain's first byte (sealing in place).
  virtual common::Result<void> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                                    std::span<const uint8_t> plain, std::span<uint8_t> out) = 0;

  // Verifies and decrypts `sealed` (ciphertext, then tag) into `out`, which must hold
  // sealed.size() - TagSize() bytes and may start at sealed's first byte. Returns the plaintext
  // length. A tag that does not verify fails with ErrOpen, and `out` then holds no plaintext.
  virtual common::Result<size_t> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                                      std::span<const uint8_t> sealed, std::span<uint8_t> out) = 0;
};

using AeadPtr = std::unique_ptr<Aead>;

// What the registry knows of one AEAD before it is keyed.
struct AeadKind {
  std::string_view name;  // lower case, e.g. "aes-128-gcm"
  size_t key_size;
  size_t nonce_size;
  size_t tag_size;
  common::Result<AeadPtr> (*make)(std::span<const uint8_t> key);
};

// The AEAD of that name, or nullptr.
const AeadKind* FindAead(std::string_view name);

// Every AEAD the registry has, in a fixed order.
std::span<const AeadKind> AeadKinds();

// Keys the named AEAD. Fails with "cipher not supported" for an unknown name and with
// "crypto: invalid key size" for a key of the wrong length.
common::Result<AeadPtr> NewAead(std::string_view name, std::span<const uint8_t> key);

}  // namespace lib::crypto
