// The packet-address encoding: datagrams to many destinations over a packet connection to one fixed
// marker destination, each datagram led by its own address (port, then a family byte and the IP).
// Only IP addresses travel this way; a datagram for a name is refused.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"

namespace transport::vmess::packetaddr {

// The destination a packet-address stream is opened to.
inline constexpr std::string_view kMarkerHost = "sp.packet-addr.v2fly.arpa";
inline constexpr uint16_t kMarkerPort = 443;
common::net::Socksaddr MarkerDestination();

inline constexpr uint8_t kFamilyIPv4 = 0x01;
inline constexpr uint8_t kFamilyIPv6 = 0x02;

// Appends the address of `to` and then `payload`.
common::Result<void> Encode(std::vector<uint8_t>& out, const common::net::Socksaddr& to,
                            std::span<const uint8_t> payload);

struct Datagram {
  common::net::Socksaddr addr;
  std::span<const uint8_t> payload;  // within the input
};
// One whole datagram; a short or unknown address fails.
common::Result<Datagram> Decode(std::span<const uint8_t> in);

extern const common::Error ErrBadPacket;    // "packet-addr: bad packet"
extern const common::Error ErrNameRefused;  // "packet-addr: domain destinations are not supported"

}  // namespace transport::vmess::packetaddr
