// The byte-level steps of the handshakes, without I/O: the key-exchange block that both hellos
// start with (one part per hop, each hop's secret masking the hash of the next), the sealed length
// field, and the sizes of every hello.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "lib/crypto/secret.h"
#include "transport/vless/encryption/cipher.h"
#include "transport/vless/encryption/instance.h"

namespace transport::vless::encryption {

inline constexpr size_t kIVSize = 16;
inline constexpr size_t kLengthSize = 18;        // a sealed 2-byte length
inline constexpr size_t kClientKeysSize = 1232;  // sealed ML-KEM-768 encapsulation key and X25519 key
inline constexpr size_t kServerKeysSize = 1136;  // sealed ML-KEM-768 ciphertext and X25519 key
inline constexpr size_t kSealedTicketSize = 32;
inline constexpr size_t kServerRandomSize = 16;

using HopSecret = lib::crypto::Secret<32>;

// Sizes of the hellos for a key-exchange block of `relays` bytes and a padding total of `padding`.
constexpr size_t FullClientHelloSize(size_t relays, size_t padding) { return 1266 + relays + padding; }
constexpr size_t TicketClientHelloSize(size_t relays) { return 66 + relays; }
constexpr size_t FullServerHelloSize(size_t padding) { return 1168 + padding; }

// Fills `out` (RelaysLength bytes) with the client's key-exchange block; returns the last hop's
// secret, the handshake secret.
common::Result<HopSecret> BuildRelays(const std::vector<ClientKey>& keys, uint32_t mode,
                                      std::span<const uint8_t, kIVSize> iv, std::span<uint8_t> out);

// Unmasks `block` (RelaysLength bytes) in place and returns the handshake secret.
common::Result<HopSecret> ReadRelays(const std::vector<ServerKey>& keys, uint32_t mode,
                                     std::span<const uint8_t, kIVSize> iv, std::span<uint8_t> block);

// The handshake cipher of `iv` and the handshake secret.
common::Result<AEAD> HandshakeAEAD(std::span<const uint8_t, kIVSize> iv, const HopSecret& secret,
                                   bool use_aes);

// Seals a 2-byte big-endian value into 18 bytes.
common::Result<void> SealLength(AEAD& aead, uint16_t value, std::span<uint8_t> out);
// Opens an 18-byte sealed length.
common::Result<uint16_t> OpenLength(AEAD& aead, std::span<const uint8_t> sealed);

// The server's first open of the client's length field: AES-256-GCM, then ChaCha20-Poly1305. The
// cipher that opens it is the stream's.
struct ClientLength {
  AEAD aead;
  bool use_aes;
  uint16_t value;
};
common::Result<ClientLength> OpenClientLength(std::span<const uint8_t, kIVSize> iv, const HopSecret& secret,
                                              std::span<const uint8_t> sealed);

}  // namespace transport::vless::encryption
