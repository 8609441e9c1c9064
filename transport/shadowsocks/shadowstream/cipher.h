// The stream-cipher family of Shadowsocks ciphers: each direction starts with a random IV and goes
// on as keystream, with no framing and no integrity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "lib/crypto/keystream.h"

namespace transport::shadowsocks::shadowstream {

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual common::Result<lib::crypto::KeystreamPtr> Decrypter(std::span<const uint8_t> iv) const = 0;
  virtual common::Result<lib::crypto::KeystreamPtr> Encrypter(std::span<const uint8_t> iv) const = 0;
  virtual size_t IVSize() const = 0;
};

using CipherPtr = std::shared_ptr<const Cipher>;

// Detail of the error for a key of the wrong length: "key size error: need N bytes".
struct KeySizeError {
  int size;
};
common::Error NewKeySizeError(int size);

extern const common::Error ErrShortPacket;  // "short packet", this family's own

// AES with the IV as the initial counter block, and AES in full-block CFB mode.
common::Result<CipherPtr> AESCTR(std::span<const uint8_t> key);
common::Result<CipherPtr> AESCFB(std::span<const uint8_t> key);
// RC4 keyed with MD5(key, IV); the key length is the caller's to check.
common::Result<CipherPtr> RC4MD5(std::span<const uint8_t> key);
// ChaCha20 with an 8-byte IV; the RFC 8439 form with a 12-byte IV (a direction fails before its
// 32-bit block counter would wrap); XChaCha20 with a 24-byte IV.
common::Result<CipherPtr> ChaCha20(std::span<const uint8_t> key);
common::Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key);
common::Result<CipherPtr> Xchacha20(std::span<const uint8_t> key);

}  // namespace transport::shadowsocks::shadowstream
