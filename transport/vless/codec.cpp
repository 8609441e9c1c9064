/*
 * Builds and parses the request header, the response header, the add-ons message and length-framed
 * packets, all as bytes in memory. On the way out, DstAddrOf turns a socket address into its wire
 * form and EncodeRequest writes it behind the id and the encoded add-ons; DecodeRequest reads the
 * same layout back and SocksaddrOf recovers the address. The header and packet decoders keep no
 * state between calls: given too short a prefix, they report the total they need and start again
 * from byte zero next time.
 */
#include "transport/vless/codec.h"

#include <algorithm>
#include <cstring>

namespace transport::vless {

using common::Result;

const common::Error ErrUnexpectedResponseVersion = common::Error::Sentinel("unexpected response version");
const common::Error ErrPacketTooLarge = common::Error::Sentinel("packet too large");
const common::Error ErrUnknownAddressType = common::Error::Sentinel("unknown address type");

namespace {

// Base-128 with the low seven bits first and the top bit set on each byte but the last: 300 goes
// out as 0xAC 0x02, and 0 as a single zero byte.
void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Moves pos past the bytes it reads, even when it then returns nothing because the input ran out
// or a tenth byte still had its top bit set. The tenth byte is shifted by 63, so just its lowest
// bit fits into the result.
std::optional<uint64_t> GetVarint(std::span<const uint8_t> in, size_t& pos) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && pos < in.size(); shift += 7) {
    const uint8_t b = in[pos++];
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

void PutField(std::vector<uint8_t>& out, uint8_t number, std::span<const uint8_t> value) {
  if (value.empty()) return;  // proto3 leaves empty fields out
  // The field number sits above the three bits of the wire type, here 2 for length-delimited:
  // field 1 gives 0x0A and field 2 gives 0x12. The key fits one byte for numbers up to 15.
  out.push_back(static_cast<uint8_t>(number << 3 | 2));
  PutVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

std::vector<uint8_t> EncodeAddons(const Addons& addons) {
  std::vector<uint8_t> out;
  PutField(out, 1, {reinterpret_cast<const uint8_t*>(addons.Flow.data()), addons.Flow.size()});
  PutField(out, 2, addons.Seed);
  return out;
}

Result<Addons> DecodeAddons(std::span<const uint8_t> in) {
  Addons a;
  size_t pos = 0;
  while (pos < in.size()) {
    auto key = GetVarint(in, pos);
    if (!key) return common::Fail("proto: Addons: truncated field key");
    const uint64_t number = *key >> 3;
    const uint64_t type = *key & 7;
    if (number == 0) return common::Fail("proto: Addons: invalid field number");
    switch (type) {
      case 0:
        if (!GetVarint(in, pos)) return common::Fail("proto: Addons: truncated varint");
        break;
      case 1:
      case 5: {
        const size_t n = type == 1 ? 8 : 4;
        if (in.size() - pos < n) return common::Fail("proto: Addons: truncated fixed field");
        pos += n;
        break;
      }
      case 2: {
        auto len = GetVarint(in, pos);
        // pos never passes in.size(), so this subtraction can't wrap, whereas adding a huge length
        // to pos could overflow and slip through the check.
        if (!len || *len > in.size() - pos) return common::Fail("proto: Addons: truncated bytes field");
        auto value = in.subspan(pos, *len);
        pos += *len;
        // A repeated field replaces the earlier value, so the last one wins.
        if (number == 1) {
          a.Flow.assign(value.begin(), value.end());
        } else if (number == 2) {
          a.Seed.assign(value.begin(), value.end());
        }
        break;
      }
      default:
        return common::Fail("proto: Addons: invalid wire type");
    }
    // Runs after the switch, so a truncated field 1 or 2 reports the truncation first. Key 0x08
    // (field 1 as a varint) fails here once its value has been skipped.
    if ((number == 1 || number == 2) && type != 2) return common::Fail("proto: Addons: wrong wire type");
  }
  return a;
}

Result<DstAddr> DstAddrOf(const common::net::Socksaddr& dst, bool udp) {
  DstAddr d;
  d.UDP = udp;
  d.Port = dst.port;
  if (dst.IsIP()) {
    const common::IP ip = dst.addr.Unmap();
    const std::string_view b = ip.Bytes();
    d.AddrType = ip.Is4() ? AtypIPv4 : AtypIPv6;
    d.Addr.assign(b.begin(), b.end());
    return d;
  }
  if (!dst.IsFqdn()) return common::Fail("vless: empty destination");
  // The length has to fit the single byte written ahead of the name.
  if (dst.fqdn.size() > 255) return common::Fail("vless: domain name too long");
  d.AddrType = AtypDomainName;
  d.Addr.push_back(static_cast<uint8_t>(dst.fqdn.size()));
  d.Addr.insert(d.Addr.end(), dst.fqdn.begin(), dst.fqdn.end());
  return d;
}

std::optional<common::net::Socksaddr> SocksaddrOf(const DstAddr& dst) {
  switch (dst.AddrType) {
    case AtypIPv4:
    case AtypIPv6: {
      const size_t want = dst.AddrType == AtypIPv4 ? 4 : 16;
      if (dst.Addr.size() != want) return std::nullopt;
      auto ip = common::IP::FromBytes({reinterpret_cast<const char*>(dst.Addr.data()), dst.Addr.size()});
      return common::net::Socksaddr{ip, {}, dst.Port};
    }
    case AtypDomainName:
      // The length byte must agree with the name behind it, and the name can't be empty. For
      // example.com, Addr holds 12 bytes and Addr[0] is 11.
      if (dst.Addr.empty() || dst.Addr[0] != dst.Addr.size() - 1 || dst.Addr.size() == 1) return std::nullopt;
      return common::net::Socksaddr::FromFqdn(std::string(dst.Addr.begin() + 1, dst.Addr.end()), dst.Port);
    default:
      return std::nullopt;
  }
}

uint8_t CommandOf(const DstAddr& dst) {
  // Mux is tested first, so it overrides the UDP flag.
  if (dst.Mux) return CommandMux;
  return dst.UDP ? CommandUDP : CommandTCP;
}

size_t RequestHeaderSize(const DstAddr& dst, size_t addons_len) {
  // Version 1, id 16, add-ons length 1 and command 1 make 19. An address adds 2 for the port and 1
  // for its type, so IPv4 without add-ons takes 22 + 4 = 26 bytes.
  if (dst.Mux) return 19 + addons_len;
  return 22 + addons_len + dst.Addr.size();
}

void EncodeRequestInto(std::span<uint8_t> out, const common::utils::UUID& id, std::span<const uint8_t> addons,
                       const DstAddr& dst, std::span<const uint8_t> payload) {
  // The writes follow a raw pointer with no bounds check, so the size of out must come from
  // RequestHeaderSize for the same dst and add-ons. Their length goes out as one byte, which
  // limits them to 255 bytes.
  uint8_t* p = out.data();
  *p++ = Version;
  p = std::copy(id.bytes.begin(), id.bytes.end(), p);
  *p++ = static_cast<uint8_t>(addons.size());
  p = std::copy(addons.begin(), addons.end(), p);
  *p++ = CommandOf(dst);
  if (!dst.Mux) {
    *p++ = static_cast<uint8_t>(dst.Port >> 8);
    *p++ = static_cast<uint8_t>(dst.Port);
    *p++ = dst.AddrType;
    p = std::copy(dst.Addr.begin(), dst.Addr.end(), p);
  }
  // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
}

void EncodeRequest(std::vector<uint8_t>& out, const common::utils::UUID& id, std::span<const uint8_t> addons,
                   const DstAddr& dst, std::span<const uint8_t> payload) {
  // The resize may move the buffer, so addons and payload must not point into out.
  const size_t at = out.size();
  out.resize(at + RequestHeaderSize(dst, addons.size()) + payload.size());
  EncodeRequestInto(std::span(out).subspan(at), id, addons, dst, payload);
}

Result<Decoded<std::monostate>> DecodeResponse(std::span<const uint8_t> in) {
  if (in.size() < 2) return Decoded<std::monostate>::Need(2);
  // Checked before the add-ons length is used, so a wrong version fails at once instead of asking
  // for more bytes.
  if (in[0] != Version) return common::Fail(ErrUnexpectedResponseVersion);
  const size_t total = 2 + size_t{in[1]};
  if (in.size() < total) return Decoded<std::monostate>::Need(total);
  return Decoded<std::monostate>::Done(std::monostate{}, total);
}

Result<Decoded<Request>> DecodeRequest(std::span<const uint8_t> in) {
  using D = Decoded<Request>;
  if (in.size() < 1) return D::Need(1);
  if (in[0] != Version) return common::Fail(fmt::format("unknown version: {}", in[0]));
  if (in.size() < 18) return D::Need(18);
  const size_t addons_len = in[17];
  // With 18 bytes of add-ons the command sits at index 36, so 37 bytes are needed to read it.
  size_t pos = 18 + addons_len;
  if (in.size() < pos + 1) return D::Need(pos + 1);
  Request req;
  std::copy(in.begin() + 1, in.begin() + 17, req.id.bytes.begin());
  if (addons_len > 0) {
    auto a = DecodeAddons(in.subspan(18, addons_len));
    if (!a) return common::Fail(a.error());
    req.addons = std::move(*a);
  }
  req.command = in[pos++];
  if (req.command == CommandMux) {
    req.dst.Mux = true;
    return D::Done(std::move(req), pos);
  }
  req.dst.UDP = req.command == CommandUDP;
  if (in.size() < pos + 3) return D::Need(pos + 3);
  req.dst.Port = static_cast<uint16_t>(in[pos] << 8 | in[pos + 1]);
  req.dst.AddrType = in[pos + 2];
  pos += 3;
  size_t addr_len = 0;
  switch (req.dst.AddrType) {
    case AtypIPv4:
      addr_len = 4;
      break;
    case AtypIPv6:
      addr_len = 16;
      break;
    case AtypDomainName:
      if (in.size() < pos + 1) return D::Need(pos + 1);
      // The length byte is counted and kept, because DstAddr stores a name with its length in
      // front: example.com gives 12. A zero length passes here and is turned down by SocksaddrOf.
      addr_len = 1 + size_t{in[pos]};
      break;
    default:
      return common::Fail(common::Wrapf(ErrUnknownAddressType, "unknown address type: {}", req.dst.AddrType));
  }
  if (in.size() < pos + addr_len) return D::Need(pos + addr_len);
  req.dst.Addr.assign(in.begin() + pos, in.begin() + pos + addr_len);
  pos += addr_len;
  return D::Done(std::move(req), pos);
}

Result<Decoded<std::span<const uint8_t>>> DecodePacket(std::span<const uint8_t> in) {
  using D = Decoded<std::span<const uint8_t>>;
  if (in.size() < 2) return D::Need(2);
  // A zero length is a complete packet: total is 2 and the payload is empty.
  const size_t total = 2 + size_t{PacketLength(in.first<2>())};
  if (in.size() < total) return D::Need(total);
  return D::Done(in.subspan(2, total - 2), total);
}

}  // namespace transport::vless
