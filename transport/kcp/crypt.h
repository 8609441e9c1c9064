// Packet crypts of the KCP datagram layer: each transforms one whole datagram in place, the 16-byte
// random nonce at its front included. A crypt keeps cipher state of its own and serves one loop.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace transport::kcp {

inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kCrcSize = 4;
inline constexpr size_t kCryptHeaderSize = kNonceSize + kCrcSize;

extern const common::Error ErrBadCrypt;          // "kcp: bad crypt key"
extern const common::Error ErrCryptUnsupported;  // "kcp: crypt not supported"

class BlockCrypt {
 public:
  virtual ~BlockCrypt() = default;
  virtual void Encrypt(std::span<uint8_t> packet) = 0;
  virtual void Decrypt(std::span<uint8_t> packet) = 0;
};

// PBKDF2-HMAC-SHA1 over the key phrase, the salt of kcptun peers, 4096 iterations, 32 bytes.
std::vector<uint8_t> DeriveKey(std::string_view phrase);

// The crypt for a kcptun cipher name ("none", "xor", "salsa20", "aes", "aes-128", "aes-192", "tea",
// "xtea", "3des", "cast5", "twofish", "blowfish"), keyed with the 32 derived bytes; nullptr for "null".
// "aes-128-gcm" is refused (as is "cast5" where OpenSSL's legacy provider is missing) with
// ErrCryptUnsupported; other unknown names give AES-256, and `*effective` is set to the name used.
common::Result<std::unique_ptr<BlockCrypt>> NewBlockCrypt(std::string_view name, std::span<const uint8_t> key,
                                                          std::string* effective = nullptr);

// Adds the nonce and checksum of an outgoing datagram whose payload starts at kCryptHeaderSize,
// then encrypts it.
void SealPacket(BlockCrypt& crypt, std::span<uint8_t> packet);
// Decrypts and checks the checksum; on success the payload is packet[kCryptHeaderSize...].
bool OpenPacket(BlockCrypt& crypt, std::span<uint8_t> packet);

}  // namespace transport::kcp
