// VMess request and response headers: user ids, key derivation, the AEAD and the legacy (alter id)
// request headers and the response header. Pure byte work, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"

namespace transport::vmess {

using ID = std::array<uint8_t, 16>;
using Key16 = std::array<uint8_t, 16>;

// Body securities as the header carries them.
enum class Security : uint8_t {
  kAes128Cfb = 0x01,
  kAes128Gcm = 0x03,
  kChacha20Poly1305 = 0x04,
  kNone = 0x05,
  kZero = 0x06,  // sent as kNone without the chunk stream option
};

// "auto", "none", "zero", "aes-128-cfb", "aes-128-gcm" or "chacha20-poly1305" (lower case); "auto"
// is AES-128-GCM, which every x86-64 machine this runs on computes in hardware.
common::Result<Security> ParseSecurity(std::string_view name);

// Header option bits.
inline constexpr uint8_t kOptChunkStream = 0x01;
inline constexpr uint8_t kOptChunkMasking = 0x04;
inline constexpr uint8_t kOptGlobalPadding = 0x08;
inline constexpr uint8_t kOptAuthenticatedLength = 0x10;

inline constexpr uint8_t kCommandTCP = 0x01;
inline constexpr uint8_t kCommandUDP = 0x02;
// A multiplexed stream (XUDP): the instruction names no destination.
inline constexpr uint8_t kCommandMux = 0x03;

// The id of a user: the UUID of the text, or for any other text the name-based (SHA-1, nil
// namespace) UUID of it.
ID NewID(std::string_view text);

// MD5(id || fixed text): the key of the legacy instruction section and of the AEAD auth id.
Key16 CmdKey(const ID& id);

// The `n` alter ids that follow `id`.
std::vector<ID> AlterIDs(const ID& id, int n);

// The nested-HMAC key derivation of the AEAD header.
using KdfPath = std::initializer_list<std::span<const uint8_t>>;
std::array<uint8_t, 32> Kdf(std::span<const uint8_t> key, KdfPath path);
Key16 Kdf16(std::span<const uint8_t> key, KdfPath path);

// The bytes of a label.
inline std::span<const uint8_t> Label(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// FNV-1a, 32 bits.
uint32_t Fnv1a(std::span<const uint8_t> data);

using RandFn = std::function<void(std::span<uint8_t>)>;

// What the client asks for: the plaintext of the instruction section.
struct Request {
  Key16 body_iv{};
  Key16 body_key{};
  uint8_t resp_v = 0;
  uint8_t option = 0;
  Security security = Security::kAes128Gcm;
  uint8_t command = kCommandTCP;
  common::net::Socksaddr dst;
};

// The instruction section with `padding` (below 16 bytes) of margin. Refuses an empty destination
// and a name longer than 255 bytes; the mux command carries no destination.
common::Result<std::vector<uint8_t>> EncodeInstruction(const Request& req, std::span<const uint8_t> padding);

// EAuID, sealed length, nonce and sealed instruction section. `rand` fills the 4 random bytes of the
// auth id, then the 8-byte nonce.
std::vector<uint8_t> SealAeadHeader(const Key16& cmd_key, uint64_t unix_seconds,
                                    std::span<const uint8_t> instruction, const RandFn& rand);

// Auth (HMAC-MD5 over the time) and the CFB-encrypted instruction section.
std::vector<uint8_t> SealLegacyHeader(const ID& id, const Key16& cmd_key, uint64_t unix_seconds,
                                      std::span<const uint8_t> instruction);

// Response body key and IV: SHA-256 prefixes (AEAD header) or MD5 (legacy header).
struct BodyKeys {
  Key16 key{};
  Key16 iv{};
};
BodyKeys ResponseKeys(const Request& req, bool aead);

inline constexpr size_t kAeadResponseLengthSize = 18;

// The sealed length of the AEAD response header: the size of the sealed header that follows.
common::Result<size_t> OpenResponseLength(const BodyKeys& resp, std::span<const uint8_t> sealed);
// The sealed AEAD response header; checks its response byte.
common::Result<void> OpenResponseHeader(const BodyKeys& resp, std::span<const uint8_t> sealed,
                                        uint8_t resp_v);
// A decrypted response header's first 4 bytes: the response byte and the command length.
common::Result<size_t> CheckResponseHead(std::span<const uint8_t, 4> head, uint8_t resp_v);

extern const common::Error ErrBadResponse;  // "vmess: bad response header"
extern const common::Error ErrHostTooLong;  // "vmess: destination host longer than 255 bytes"

}  // namespace transport::vmess
