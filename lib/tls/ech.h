// Encrypted ClientHello: the ECHConfigList a client offers from, the server's keys, the rejection
// error, and the pieces of the wire format both sides of the handshake core share.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "lib/tls/messages.h"

namespace lib::tls {

inline constexpr uint16_t kEchConfigVersion = 0xfe0d;
inline constexpr uint16_t kEchOuterExtensions = 0xfd00;
inline constexpr uint8_t kEchOuter = 0;
inline constexpr uint8_t kEchInner = 1;
inline constexpr size_t kEchConfirmationSize = 8;

struct EchConfig {
  std::vector<uint8_t> raw;  // version, length and contents, as the HPKE info takes it
  uint8_t config_id = 0;
  uint16_t kem_id = 0;
  std::vector<uint8_t> public_key;
  std::vector<std::pair<uint16_t, uint16_t>> suites;  // (KDF, AEAD)
  uint8_t max_name_length = 0;
  std::string public_name;
};

// The configurations of version 0xfe0d in a list, others skipped.
common::Result<std::vector<EchConfig>> ParseEchConfigList(std::span<const uint8_t> list);
// One whole ECHConfig of version 0xfe0d.
common::Result<EchConfig> ParseEchConfig(std::span<const uint8_t> config);

// A server's ECH key: the ECHConfig it publishes and the KEM private key.
struct EchServerKey {
  std::vector<uint8_t> config;
  std::vector<uint8_t> private_key;
};

// "tls: server rejected ECH": the server completed the outer handshake for the public name. The
// error carries an EchRejection detail with the retry configurations it sent, if any.
extern const common::Error ErrEchRejected;
struct EchRejection {
  std::vector<uint8_t> retry_configs;  // an ECHConfigList, empty when the server sent none
};

namespace ech {
// "tls ech" 0x00 ECHConfig: the HPKE info.
std::vector<uint8_t> Info(std::span<const uint8_t> config_raw);
// The 8 confirmation bytes: HKDF-Expand-Label(HKDF-Extract(0, inner random), label, hash, 8).
std::vector<uint8_t> Confirmation(const EVP_MD* md, std::span<const uint8_t> inner_random,
                                  std::string_view label, std::span<const uint8_t> transcript_hash);
// The ECH extension of an outer ClientHello.
struct OuterExtension {
  uint16_t kdf = 0, aead = 0;
  uint8_t config_id = 0;
  std::vector<uint8_t> enc;
  std::vector<uint8_t> payload;
};
Extension EncodeOuter(const OuterExtension& e);
// Fails when the contents are not an outer extension.
common::Result<OuterExtension> ParseOuter(std::span<const uint8_t> data);
// EncodedClientHelloInner: the inner hello without session id, padded as the config asks.
std::vector<uint8_t> EncodeInner(const ClientHello& inner, const EchConfig& config,
                                 std::string_view server_name);
// The inner hello from its decrypted encoding: padding checked, session id and compressed
// extensions taken from the outer hello.
common::Result<ClientHello> DecodeInner(std::span<const uint8_t> encoded, const ClientHello& outer);
}  // namespace ech

}  // namespace lib::tls
