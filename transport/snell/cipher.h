// The Snell cipher of the AEAD stream format: the session key of each direction is the front of
// Argon2id(psk, salt) with 3 passes, 8 KiB and one lane; the salt is 16 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/shadowsocks/shadowaead/cipher.h"

namespace transport::snell {

inline constexpr size_t kSaltSize = 16;

class SnellCipher final : public shadowsocks::shadowaead::Cipher {
 public:
  using MakeAead = common::Result<lib::crypto::AeadPtr> (*)(std::span<const uint8_t> key);
  // `key_size` (at most 32) bytes of the 32-byte derivation key the AEAD that `make_aead` builds.
  SnellCipher(std::span<const uint8_t> psk, size_t key_size, MakeAead make_aead);

  common::Result<lib::crypto::AeadPtr> Decrypter(std::span<const uint8_t> salt) const override;
  common::Result<lib::crypto::AeadPtr> Encrypter(std::span<const uint8_t> salt) const override;
  size_t KeySize() const override { return key_size_; }
  size_t SaltSize() const override { return kSaltSize; }

 private:
  std::vector<uint8_t> psk_;
  size_t key_size_;
  MakeAead make_aead_;
};

// AES-GCM (12-byte nonce, 16-byte tag) under a 16-, 24- or 32-byte key.
common::Result<lib::crypto::AeadPtr> aesGCM(std::span<const uint8_t> key);

// The cipher of a protocol version: ChaCha20-Poly1305 under 32 key bytes for version 1,
// AES-128-GCM under 16 for versions 2 and 3.
shadowsocks::shadowaead::CipherPtr NewCipher(std::span<const uint8_t> psk, int version);

}  // namespace transport::snell
