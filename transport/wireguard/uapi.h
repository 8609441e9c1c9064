// The device's key=value configuration text ("set"): device keys, then one block per peer opened by
// public_key. Parsing checks every value (keys are 64 hex digits) and applies nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "transport/wireguard/noise.h"

namespace transport::wireguard {

struct PeerSet {
  Key public_key{};
  bool remove = false;
  bool update_only = false;
  bool replace_allowed_ips = false;
  std::optional<SecretKey> preshared;
  std::optional<common::AddrPort> endpoint;
  std::optional<uint16_t> persistent_keepalive;
  std::vector<common::Prefix> allowed_ips;
};

struct SetRequest {
  std::optional<SecretKey> private_key;
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;
  bool replace_peers = false;
  // AmneziaWG device keys in their order of appearance, checked by the device that takes them.
  std::vector<std::pair<std::string, std::string>> amnezia;
  std::vector<PeerSet> peers;
};

// `amnezia` lets the AmneziaWG device keys through; a plain device refuses them as unknown keys.
common::Result<SetRequest> ParseSet(std::string_view text, bool amnezia);

// 64 hex digits to 32 bytes.
common::Result<Key> ParseHexKey(std::string_view name, std::string_view hex);

}  // namespace transport::wireguard
