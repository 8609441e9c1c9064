// The UDP-over-TCP encodings as pure functions over bytes. A stream carries UDP when its proxy request
// names one of the two marker destinations (port 0). Version 1 has no request: every packet is the
// destination (or, server to client, the source) as a SOCKS5 address, a big-endian 16-bit length and
// the payload. Version 2 starts with a request, a connect flag and a SOCKS5 address; in connect mode
// every packet is the length and the payload only, all of them to the request's destination,
// otherwise packets are framed as in version 1. Nothing here does I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"

namespace transport::uot {

// The marker destinations, each a domain name with port 0.
inline constexpr std::string_view kMagicAddressV1 = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kMagicAddressV2 = "sp.v2.udp-over-tcp.arpa";

inline constexpr int kVersion1 = 1;
inline constexpr int kVersion2 = 2;

// The longest payload of one packet.
inline constexpr size_t kMaxPayload = 65535;
// The longest packet header: a SOCKS5 address with a 255-byte name, then the length.
inline constexpr size_t kMaxPacketHeader = 1 + 1 + 255 + 2 + 2;
// The longest version 2 request.
inline constexpr size_t kMaxRequest = 1 + 1 + 1 + 255 + 2;

// The marker of `version` (1 or 2) with port 0.
common::net::Socksaddr MarkerDestination(int version);
// The version whose marker `destination` names (letter case ignored, any port), else 0.
int VersionOf(const common::net::Socksaddr& destination);

// A decoder given a prefix of the stream: the value and the bytes it took, or the total count of
// bytes it needs (more than it was given). No decoder asks for a byte past what it decodes.
template <typename T>
struct Decoded {
  std::optional<T> value;
  size_t consumed = 0;
  size_t need = 0;

  static Decoded Need(size_t n) {
    Decoded d;
    d.need = n;
    return d;
  }
  static Decoded Done(T v, size_t consumed) {
    Decoded d;
    d.value = std::move(v);
    d.consumed = consumed;
    return d;
  }
};

extern const common::Error ErrAddress;         // "uot: invalid address"
extern const common::Error ErrHostTooLong;     // "uot: destination host longer than 255 bytes"
extern const common::Error ErrPayloadTooLong;  // "uot: packet longer than 65535 bytes"

struct Request {
  bool is_connect = false;
  common::net::Socksaddr destination;
};

// Appends the destination as a SOCKS5 address: IPv4 type 1, IPv6 (IPv4-mapped included) type 4,
// names type 3. An empty destination or a name above 255 bytes is refused before anything is appended.
common::Result<void> AppendAddress(std::vector<uint8_t>& out, const common::net::Socksaddr& destination);
common::Result<Decoded<common::net::Socksaddr>> DecodeAddress(std::span<const uint8_t> in);

common::Result<void> AppendRequest(std::vector<uint8_t>& out, const Request& request);
common::Result<Decoded<Request>> DecodeRequest(std::span<const uint8_t> in);

// One packet; `addr` is null in connect mode, where packets carry no address.
common::Result<void> AppendPacket(std::vector<uint8_t>& out, const common::net::Socksaddr* addr,
                                  std::span<const uint8_t> payload);

struct PacketHeader {
  common::net::Socksaddr addr;  // empty in connect mode
  uint16_t length = 0;
};
common::Result<Decoded<PacketHeader>> DecodePacketHeader(std::span<const uint8_t> in, bool with_addr);

}  // namespace transport::uot
