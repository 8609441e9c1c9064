// The AEAD family of Shadowsocks ciphers: a pre-shared key and, per direction, a random salt from
// which the session key is derived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "lib/crypto/aead.h"

namespace transport::shadowsocks::shadowaead {

// The session keys of one direction come from its salt. Implementations are immutable and shared by
// every connection of their owner.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual common::Result<lib::crypto::AeadPtr> Decrypter(std::span<const uint8_t> salt) const = 0;
  virtual common::Result<lib::crypto::AeadPtr> Encrypter(std::span<const uint8_t> salt) const = 0;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
};

using CipherPtr = std::shared_ptr<const Cipher>;

// Detail of the error for a key of the wrong length: "key size error: need N bytes".
struct KeySizeError {
  int size;
};
common::Error NewKeySizeError(int size);

extern const common::Error ErrZeroChunk;    // "zero chunk": an empty chunk, a request's end marker
extern const common::Error ErrShortPacket;  // "short packet"

// The session key is HKDF-SHA1(psk, salt, "ss-subkey"); the salt is as long as the key, at least 16.
common::Result<CipherPtr> AESGCM(std::span<const uint8_t> psk);
common::Result<CipherPtr> AESCCM(std::span<const uint8_t> psk);
common::Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk);
common::Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk);
common::Result<CipherPtr> Chacha8Poly1305(std::span<const uint8_t> psk);
// The 20-round XChaCha construction, as peers configured with this name use it.
common::Result<CipherPtr> XChacha8Poly1305(std::span<const uint8_t> psk);

// The same construction over the AEAD that `make` keys.
using AeadMaker = common::Result<lib::crypto::AeadPtr> (*)(std::span<const uint8_t> key);
common::Result<CipherPtr> NewWithMaker(std::span<const uint8_t> psk, AeadMaker make);

// The same construction over any AEAD of lib/crypto's registry, by its lower-case name; a key of
// the wrong length fails with the key-size error of that AEAD's key size.
common::Result<CipherPtr> NewNamed(std::string_view aead_name, std::span<const uint8_t> psk);

}  // namespace transport::shadowsocks::shadowaead
