/*
 * Encodes and decodes UDP-over-TCP addresses, requests and packet headers in memory. Requests and
 * packets are built from the address encoding, and their decoders add their own bytes to what
 * DecodeAddress reports as needed or consumed. A decoder keeps no state: the caller passes the
 * whole prefix again, longer each time, until a value or an error comes back. The encoders leave
 * the output untouched when they refuse their input.
 */
#include "transport/uot/codec.h"

#include <algorithm>
#include <cctype>

namespace transport::uot {

using common::Result;
using common::net::Socksaddr;

const common::Error ErrAddress = common::Error::Sentinel("uot: invalid address");
const common::Error ErrHostTooLong = common::Error::Sentinel("uot: destination host longer than 255 bytes");
const common::Error ErrPayloadTooLong = common::Error::Sentinel("uot: packet longer than 65535 bytes");

namespace {

constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;

// The casts matter because std::tolower is undefined for negative values, which a plain char can
// hold.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// High byte first, so 258 becomes 1, 2. Packet lengths are written with it too.
void AppendPort(std::vector<uint8_t>& out, uint16_t port) {
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
}

}  // namespace

Socksaddr MarkerDestination(int version) {
  return Socksaddr::FromFqdn(std::string(version == kVersion2 ? kMagicAddressV2 : kMagicAddressV1), 0);
}

int VersionOf(const Socksaddr& destination) {
  if (!destination.IsFqdn()) return 0;
  std::string_view host = destination.fqdn;
  // One trailing dot, the root of a fully qualified name, is dropped, so
  // "sp.v2.udp-over-tcp.arpa." still gives version 2.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (EqualFold(host, kMagicAddressV1)) return kVersion1;
  if (EqualFold(host, kMagicAddressV2)) return kVersion2;
  return 0;
}

Result<void> AppendAddress(std::vector<uint8_t>& out, const Socksaddr& destination) {
  if (destination.IsIP()) {
    const common::IP& ip = destination.addr;
    if (ip.Is4()) {
      out.push_back(kAtypIPv4);
      const auto b = ip.Bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(kAtypIPv6);
      const auto b = ip.To16().Raw16();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else if (destination.IsFqdn()) {
    // The length goes into a single byte; 256 would wrap to 0. The check precedes the first push
    // so that a refusal appends nothing.
    if (destination.fqdn.size() > 255) return common::Fail(ErrHostTooLong);
    out.push_back(kAtypDomain);
    out.push_back(static_cast<uint8_t>(destination.fqdn.size()));
    out.insert(out.end(), destination.fqdn.begin(), destination.fqdn.end());
  } else {
    return common::Fail(ErrAddress);
  }
  AppendPort(out, destination.port);
  return {};
}

Result<Decoded<Socksaddr>> DecodeAddress(std::span<const uint8_t> in) {
  if (in.empty()) return Decoded<Socksaddr>::Need(1);
  size_t len = 0;
  switch (in[0]) {
    case kAtypIPv4:
      len = 1 + 4 + 2;
      break;
    case kAtypIPv6:
      len = 1 + 16 + 2;
      break;
    case kAtypDomain:
      // The total depends on the name's length byte, so that byte is asked for first.
      if (in.size() < 2) return Decoded<Socksaddr>::Need(2);
      if (in[1] == 0) return common::Fail(ErrAddress);
      // Type, length byte, name and port: "a.b" takes 1 + 1 + 3 + 2 = 7 bytes.
      len = 1 + 1 + in[1] + 2;
      break;
    default:
      return common::Fail(ErrAddress);
  }
  if (in.size() < len) return Decoded<Socksaddr>::Need(len);
  const uint16_t port = static_cast<uint16_t>(in[len - 2] << 8 | in[len - 1]);
  Socksaddr a;
  if (in[0] == kAtypDomain) {
    a = Socksaddr::FromFqdn(std::string(reinterpret_cast<const char*>(in.data() + 2), in[1]), port);
  } else {
    // Without the type byte and the two port bytes, `len` - 3 is 4 for IPv4 and 16 for IPv6.
    const common::IP ip =
        common::IP::FromBytes(std::string_view(reinterpret_cast<const char*>(in.data() + 1), len - 3));
    a = Socksaddr::From(common::AddrPort(ip, port));
  }
  return Decoded<Socksaddr>::Done(std::move(a), len);
}

Result<void> AppendRequest(std::vector<uint8_t>& out, const Request& request) {
  // The flag precedes the address on the wire, so the address is encoded aside first; if it is
  // refused, `out` has not yet received the flag.
  std::vector<uint8_t> addr;
  if (auto r = AppendAddress(addr, request.destination); !r) return common::Fail(r.error());
  out.push_back(request.is_connect ? 1 : 0);
  out.insert(out.end(), addr.begin(), addr.end());
  return {};
}

Result<Decoded<Request>> DecodeRequest(std::span<const uint8_t> in) {
  if (in.empty()) return Decoded<Request>::Need(1);
  if (in[0] > 1) return common::Fail(common::Errorf("uot: invalid connect flag {}", in[0]));
  auto a = DecodeAddress(in.subspan(1));
  if (!a) return common::Fail(a.error());
  // DecodeAddress counts from behind the flag, hence the extra 1 here and in the consumed count.
  if (!a->value) return Decoded<Request>::Need(1 + a->need);
  return Decoded<Request>::Done(Request{in[0] == 1, std::move(*a->value)}, 1 + a->consumed);
}

Result<void> AppendPacket(std::vector<uint8_t>& out, const Socksaddr* addr,
                          std::span<const uint8_t> payload) {
  // Checked before the address is appended, and it keeps the cast to 16 bits below from losing
  // bits.
  if (payload.size() > kMaxPayload) return common::Fail(ErrPayloadTooLong);
  if (addr != nullptr) {
    if (auto r = AppendAddress(out, *addr); !r) return common::Fail(r.error());
  }
  AppendPort(out, static_cast<uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

Result<Decoded<PacketHeader>> DecodePacketHeader(std::span<const uint8_t> in, bool with_addr) {
  PacketHeader h;
  size_t at = 0;
  if (with_addr) {
    auto a = DecodeAddress(in);
    if (!a) return common::Fail(a.error());
    if (!a->value) return Decoded<PacketHeader>::Need(a->need);
    h.addr = std::move(*a->value);
    at = a->consumed;
  }
  // Behind an IPv4 address `at` is 7, so 9 bytes are needed; without an address it is 0 and 2
  // suffice.
  if (in.size() < at + 2) return Decoded<PacketHeader>::Need(at + 2);
  h.length = static_cast<uint16_t>(in[at] << 8 | in[at + 1]);
  return Decoded<PacketHeader>::Done(std::move(h), at + 2);
}

}  // namespace transport::uot
