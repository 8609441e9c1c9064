/*
 * Converts between a datagram with its IP address and one self-contained packet. Encode and Decode
 * mirror each other: two port bytes, high byte first, one family byte, 4 or 16 address bytes, then
 * the payload. There is no length field, so the payload is whatever remains and packet boundaries
 * must be preserved in transit.
 */
#include "transport/vmess/packet_addr.h"

namespace transport::vmess::packetaddr {

using common::Result;
namespace net = common::net;

const common::Error ErrBadPacket = common::Error::Sentinel("packet-addr: bad packet");
const common::Error ErrNameRefused =
    common::Error::Sentinel("packet-addr: domain destinations are not supported");

net::Socksaddr MarkerDestination() { return net::Socksaddr::FromFqdn(std::string(kMarkerHost), kMarkerPort); }

Result<void> Encode(std::vector<uint8_t>& out, const net::Socksaddr& to, std::span<const uint8_t> payload) {
  if (to.IsFqdn()) return common::Fail(ErrNameRefused);
  if (!to.IsValid()) return common::Fail("packet-addr: empty destination");
  const common::IP ip = to.addr.Unmap();
  const std::string_view b = ip.Bytes();
  // Port 443 (0x01BB) is written as 01 BB.
  out.push_back(static_cast<uint8_t>(to.port >> 8));
  out.push_back(static_cast<uint8_t>(to.port));
  out.push_back(ip.Is4() ? kFamilyIPv4 : kFamilyIPv6);
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

// The payload is a view into `in`, so the caller must keep that buffer unchanged while using the
// result.
Result<Datagram> Decode(std::span<const uint8_t> in) {
  if (in.size() < 3) return common::Fail(ErrBadPacket);
  const uint16_t port = static_cast<uint16_t>(in[0] << 8 | in[1]);
  size_t n = 0;
  if (in[2] == kFamilyIPv4) {
    n = 4;
  } else if (in[2] == kFamilyIPv6) {
    n = 16;
  } else {
    return common::Fail(ErrBadPacket);
  }
  // The minimum is 7 bytes for IPv4 and 19 for IPv6; a packet of exactly that size has an empty
  // payload.
  if (in.size() < 3 + n) return common::Fail(ErrBadPacket);
  const std::string_view raw(reinterpret_cast<const char*>(in.data() + 3), n);
  Datagram d;
  d.addr = net::Socksaddr::From(common::AddrPort(common::IP::FromBytes(raw), port));
  d.payload = in.subspan(3 + n);
  return d;
}

}  // namespace transport::vmess::packetaddr
