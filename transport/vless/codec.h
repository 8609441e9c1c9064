// The VLESS wire forms as pure functions over bytes: the request header (client to server), the
// response header, the add-ons message and the 2-byte length framing of UDP packets. Nothing here
// does I/O; the streams of client.h and server.h run these over a carrier.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/utils/uuid.h"

namespace transport::vless {

inline constexpr uint8_t Version = 0;

// Commands.
inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 2;
inline constexpr uint8_t CommandMux = 3;

// Address types (not the SOCKS5 numbering).
inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomainName = 2;
inline constexpr uint8_t AtypIPv6 = 3;

inline constexpr std::string_view XRV = "xtls-qvzt-vision";

// A UDP payload is framed by a 2-byte length.
inline constexpr size_t MaxPacketSize = 65535;

extern const common::Error ErrUnexpectedResponseVersion;  // "unexpected response version"
extern const common::Error ErrPacketTooLarge;             // "packet too large"

// The request add-ons (a protocol-buffers message): field 1 `Flow`, field 2 `Seed`.
struct Addons {
  std::string Flow = {};
  std::vector<uint8_t> Seed = {};
  bool operator==(const Addons&) const = default;
};

std::vector<uint8_t> EncodeAddons(const Addons& addons);
// Unknown fields are skipped; truncated or malformed input fails.
common::Result<Addons> DecodeAddons(std::span<const uint8_t> bytes);

// The destination of one stream as it goes on the wire.
struct DstAddr {
  bool UDP = false;
  uint8_t AddrType = 0;
  std::vector<uint8_t> Addr;  // 4 or 16 bytes, or a length byte and the name
  uint16_t Port = 0;
  bool Mux = false;

  bool operator==(const DstAddr&) const = default;
};

// The wire form of `dst`: IPv4 (IPv4-mapped included) as type 1, other addresses type 3, names type 2.
// A name longer than 255 bytes or an empty destination fails.
common::Result<DstAddr> DstAddrOf(const common::net::Socksaddr& dst, bool udp = false);
// The destination `dst` names; nothing for a malformed one.
std::optional<common::net::Socksaddr> SocksaddrOf(const DstAddr& dst);

uint8_t CommandOf(const DstAddr& dst);

// Bytes of the request header for `dst` with `addons_len` bytes of add-ons.
size_t RequestHeaderSize(const DstAddr& dst, size_t addons_len);

// Appends the request header and then `payload` to `out`.
void EncodeRequest(std::vector<uint8_t>& out, const common::utils::UUID& id, std::span<const uint8_t> addons,
                   const DstAddr& dst, std::span<const uint8_t> payload);
// The same into `out`, which must hold exactly RequestHeaderSize(...) + payload.size() bytes.
void EncodeRequestInto(std::span<uint8_t> out, const common::utils::UUID& id, std::span<const uint8_t> addons,
                       const DstAddr& dst, std::span<const uint8_t> payload);

// The result of a decoder given a prefix of the stream: either the value and how many bytes it took,
// or the total count of bytes it needs to go on (more than it was given). Decoders never ask for a
// byte past the end of the header, so a stream reader may read exactly the difference.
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

// The response header: version 0 and the length of add-ons the client skips. Needs 2 bytes first,
// then the add-ons.
common::Result<Decoded<std::monostate>> DecodeResponse(std::span<const uint8_t> in);

struct Request {
  common::utils::UUID id;
  Addons addons;
  uint8_t command = 0;
  DstAddr dst;  // empty for CommandMux
};
inline constexpr size_t MaxRequestHeaderSize = 1 + 16 + 1 + 255 + 1 + 2 + 1 + 1 + 255;

extern const common::Error ErrUnknownAddressType;  // "unknown address type"

// The request header as a server reads it. Fails with "unknown version: N", the add-ons' decoding
// error, or ErrUnknownAddressType; the command is not checked here.
common::Result<Decoded<Request>> DecodeRequest(std::span<const uint8_t> in);

// The response header a server sends: version 0 and no add-ons.
inline constexpr std::array<uint8_t, 2> kResponse = {Version, 0};

// The 2-byte big-endian length of a UDP packet.
inline uint16_t PacketLength(std::span<const uint8_t, 2> b) {
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
inline void PutPacketLength(std::span<uint8_t, 2> b, uint16_t n) {
  b[0] = static_cast<uint8_t>(n >> 8);
  b[1] = static_cast<uint8_t>(n);
}

// One UDP packet at the front of `in`: its payload as a view into `in`.
common::Result<Decoded<std::span<const uint8_t>>> DecodePacket(std::span<const uint8_t> in);

}  // namespace transport::vless
