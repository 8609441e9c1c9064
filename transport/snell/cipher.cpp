/*
 * Builds the AEAD for a given salt: Argon2id turns the pre-shared key and the salt into 32 bytes,
 * and the front of them keys the AEAD. NewCipher chooses the key length and the AEAD from the
 * protocol version.
 */
#include "transport/snell/cipher.h"

#include <algorithm>
#include <array>

#include "lib/crypto/argon2.h"
#include "lib/crypto/library_aead.h"
#include "transport/snell/codec.h"

namespace transport::snell {

namespace {
constexpr lib::crypto::Argon2Params kKeyParams{.passes = 3, .memory_kib = 8, .lanes = 1};
}  // namespace

SnellCipher::SnellCipher(std::span<const uint8_t> psk, size_t key_size, MakeAead make_aead)
    : psk_(psk.begin(), psk.end()), key_size_(std::min<size_t>(key_size, 32)), make_aead_(make_aead) {}

common::Result<lib::crypto::AeadPtr> SnellCipher::Encrypter(std::span<const uint8_t> salt) const {
  // All 32 bytes are derived even for a 16-byte key, because Argon2 output depends on the
  // requested length.
  std::array<uint8_t, 32> key{};
  auto derived = lib::crypto::Argon2id(psk_, salt, kKeyParams, key);
  if (!derived) return common::Fail(derived.error());
  auto aead = make_aead_(std::span(key).first(key_size_));
  std::fill(key.begin(), key.end(), 0);
  return aead;
}

common::Result<lib::crypto::AeadPtr> SnellCipher::Decrypter(std::span<const uint8_t> salt) const {
  // The key depends only on psk_ and the salt, so both directions derive it alike.
  return Encrypter(salt);
}

common::Result<lib::crypto::AeadPtr> aesGCM(std::span<const uint8_t> key) {
  return lib::crypto::NewAesGcm(key);
}

shadowsocks::shadowaead::CipherPtr NewCipher(std::span<const uint8_t> psk, int version) {
  // Any version other than kVersion1 gets AES-GCM; none is refused here.
  if (version == kVersion1) return std::make_shared<SnellCipher>(psk, 32, lib::crypto::NewChacha20Poly1305);
  return std::make_shared<SnellCipher>(psk, 16, aesGCM);
}

}  // namespace transport::snell
