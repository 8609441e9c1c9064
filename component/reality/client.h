// The REALITY client handshake over the engine's TLS, and the token and proof both sides compute.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "component/tls/reality_opts.h"
#include "lib/tls/handshake.h"
#include "lib/tls/stream.h"

namespace component::reality {

extern const common::Error ErrRealityAuthFailed;  // "REALITY authentication failed"

namespace token {

inline constexpr uint16_t kGroupX25519MLKEM768 = 0x11EC;
inline constexpr std::array<uint8_t, 3> kClientVersion = {1, 8, 2};

// HKDF-SHA256 of the X25519 secret, salted with the first 20 bytes of the ClientHello random.
common::Result<std::array<uint8_t, 32>> AuthKey(std::span<const uint8_t> shared_secret,
                                                std::span<const uint8_t, 32> random);
// The 16 plaintext bytes of the session id: version, Unix time in seconds, short id.
std::array<uint8_t, 16> Token(uint64_t unix_seconds, const std::array<uint8_t, 8>& short_id);
// AES-256-GCM with the last 12 bytes of the random as nonce: 16 bytes of ciphertext and the tag.
common::Result<std::array<uint8_t, 32>> Seal(const std::array<uint8_t, 32>& key,
                                             std::span<const uint8_t, 32> random,
                                             std::span<const uint8_t, 16> token,
                                             std::span<const uint8_t> aad);
common::Result<std::array<uint8_t, 16>> Open(const std::array<uint8_t, 32>& key,
                                             std::span<const uint8_t, 32> random,
                                             std::span<const uint8_t> sealed, std::span<const uint8_t> aad);
// What the server's temporary certificate carries as its signature: HMAC-SHA512 of its Ed25519 key.
std::array<uint8_t, 64> Proof(const std::array<uint8_t, 32>& key, std::span<const uint8_t> ed25519_public);

}  // namespace token

// Runs the REALITY handshake over `conn` with the ClientHello that `config` describes (its
// certificate check and session id are replaced). A server that does not prove itself but shows a
// valid certificate for the name gets one browser-like request on the connection, which is then
// closed by a task of its own, and the call fails with ErrRealityAuthFailed. `client_name` is the
// User-Agent of that request.
common::net::Task<common::Result<std::shared_ptr<lib::tls::Stream>>> GetRealityConn(
    common::Context ctx, common::net::ConnPtr conn, lib::tls::ClientConfig config, std::string client_name,
    component::tls::RealityConfigPtr reality);

}  // namespace component::reality
