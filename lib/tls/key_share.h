// Key exchange groups as one table: each group says how a client makes its share and finishes the
// exchange with the server's answer, and how a server answers a client's share. A new group
// (a hybrid with a KEM, say) is one more line in the table of key_share.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace lib::tls {

// A client's half of one key share: the public share it sends and the secret it keeps.
class KeyExchange {
 public:
  virtual ~KeyExchange() = default;
  virtual uint16_t Group() const = 0;
  virtual std::span<const uint8_t> Share() const = 0;
  // The shared secret from the server's share.
  virtual common::Result<std::vector<uint8_t>> Finish(std::span<const uint8_t> server_share) = 0;
  // The X25519 private key inside this share (the share itself for X25519, the classical half of a
  // hybrid), or none.
  virtual std::optional<std::vector<uint8_t>> X25519PrivateKey() const { return std::nullopt; }
};

struct ServerKeyExchange {
  std::vector<uint8_t> share;
  std::vector<uint8_t> secret;
};

struct GroupKind {
  uint16_t id;
  std::string_view name;
  common::Result<std::unique_ptr<KeyExchange>> (*client)();
  common::Result<ServerKeyExchange> (*server)(std::span<const uint8_t> client_share);
};

// The group with that code point, or nullptr.
const GroupKind* FindGroup(uint16_t id);
std::span<const GroupKind> GroupKinds();

// A client share for the group; fails for a group the table lacks.
common::Result<std::unique_ptr<KeyExchange>> NewKeyExchange(uint16_t group);

// Raw ECDH pieces, for the TLS 1.2 ServerKeyExchange and for hybrids built on X25519.
common::Result<std::unique_ptr<KeyExchange>> NewX25519KeyExchange();
common::Result<std::vector<uint8_t>> X25519(std::span<const uint8_t> private_key,
                                            std::span<const uint8_t> peer_public);

}  // namespace lib::tls
