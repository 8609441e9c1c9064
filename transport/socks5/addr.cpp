/*
 * Converts SOCKS5 addresses between wire bytes, text and Socksaddr, and wraps or unwraps the UDP
 * header around them. On the byte side everything rests on AddrLen and SplitAddr, which settle
 * where an address ends before DecodeAddr reads it. On the text side ParseDestination splits and
 * validates, DestinationOf normalizes the host, and ParseAddr writes the result out as bytes.
 * Failures come back as empty optionals, or as sentinel errors from the UDP functions.
 */
#include "transport/socks5/addr.h"

#include <array>
#include <cstring>

namespace transport::socks5 {

const common::Error ErrInsufficientLength = common::Error::Sentinel("insufficient length of packet");
const common::Error ErrReservedNotZero = common::Error::Sentinel("reserved fields should be zero");
const common::Error ErrFragmented = common::Error::Sentinel("discarding fragmented payload");
const common::Error ErrUDPHeader = common::Error::Sentinel("failed to read UDP header");
const common::Error ErrAddressInvalid = common::Error::Sentinel("address is invalid");

// The code travels as the error's detail, so ReplyCodeOf gets it back without parsing the text.
common::Error ReplyError(uint8_t code) {
  return common::Error::WithDetail(fmt::format("SOCKS error: {}", code), ReplyCode{code});
}

std::optional<uint8_t> ReplyCodeOf(const common::Error& e) {
  if (const ReplyCode* c = e.As<ReplyCode>()) return c->code;
  return std::nullopt;
}

// The length includes the type byte and the port: 7 for IPv4, 19 for IPv6, and 16 for a 12-byte
// name such as "example.test". `second` matters only for names.
std::optional<size_t> AddrLen(uint8_t atyp, uint8_t second) {
  switch (atyp) {
    case AtypIPv4:
      return 1 + 4 + 2;
    case AtypIPv6:
      return 1 + 16 + 2;
    case AtypDomainName:
      return 1 + 1 + size_t{second} + 2;
    default:
      return std::nullopt;
  }
}

std::optional<AddrView> SplitAddr(std::span<const uint8_t> b) {
  // AddrLen needs the second byte. No valid address is lost here, as the shortest, an empty name,
  // takes four bytes.
  if (b.size() < 2) return std::nullopt;
  auto n = AddrLen(b[0], b[1]);
  if (!n || b.size() < *n) return std::nullopt;
  return b.first(*n);
}

namespace {

// Reads the last two bytes of the view, so the view must end exactly where the address does.
uint16_t PortOf(AddrView a) { return static_cast<uint16_t>(a[a.size() - 2] << 8 | a[a.size() - 1]); }

// Callers must rule out domain names first: whatever is not type 1 is read as 16 bytes of IPv6.
common::IP IPOf(AddrView a) {
  if (a[0] == AtypIPv4) return common::IP::V4({a[1], a[2], a[3], a[4]});
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), a.data() + 1, 16);
  return common::IP::V6(b);
}

void PutPort(std::vector<uint8_t>& out, uint16_t port) {
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
}

// The IP as type 1 (IPv4 and, when `unmap`, IPv4-mapped IPv6) or type 4.
Addr FromIP(const common::IP& ip, uint16_t port, bool unmap) {
  std::vector<uint8_t> out;
  common::IP v = unmap ? ip.Unmap() : ip;
  if (v.Is4()) {
    out.push_back(AtypIPv4);
    auto b = v.Bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(AtypIPv6);
    // The absent address gives 16 zero bytes.
    const auto& raw = v.Is6() ? v.Raw16() : std::array<uint8_t, 16>{};
    out.insert(out.end(), raw.begin(), raw.end());
  }
  PutPort(out, port);
  return Addr(out);
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  // Five digits keep v at 99999 or less, so it cannot overflow. Leading zeros count towards the
  // five: "00080" is 80, "000080" is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<common::net::Socksaddr> DecodeAddr(AddrView a) {
  // Splitting again bounds every read below and cuts off trailing bytes, which is why PortOf gets
  // *v and not `a`.
  auto v = SplitAddr(a);
  if (!v) return std::nullopt;
  if ((*v)[0] == AtypDomainName) {
    return common::net::Socksaddr::FromFqdn(
        std::string(reinterpret_cast<const char*>(v->data() + 2), (*v)[1]), PortOf(*v));
  }
  return common::net::Socksaddr{IPOf(*v), {}, PortOf(*v)};
}

std::string AddrString(AddrView a) {
  auto dst = DecodeAddr(a);
  return dst ? dst->String() : ":";
}

std::optional<common::AddrPort> UDPAddr(AddrView a) {
  auto dst = DecodeAddr(a);
  if (!dst || !dst->IsIP()) return std::nullopt;
  return dst->ToAddrPort();
}

std::string Addr::String() const { return AddrString(bytes_); }
// The qualifier is needed because the member's name hides the free function.
std::optional<common::AddrPort> Addr::UDPAddr() const { return socks5::UDPAddr(bytes_); }

std::optional<common::net::Socksaddr> DestinationOf(std::string_view host, uint16_t port) {
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  if (auto ip = common::IP::Parse(host)) return common::net::Socksaddr{ip->Unmap().WithZone({}), {}, port};
  // Names only: the length has to fit in one byte.
  if (host.size() > 255) return std::nullopt;
  return common::net::Socksaddr::FromFqdn(std::string(host), port);
}

std::optional<common::net::Socksaddr> ParseDestination(std::string_view text) {
  auto split = common::SplitHostPort(text);
  if (!split) return std::nullopt;
  auto port = ParsePort(split->second);
  if (!port) return std::nullopt;
  return DestinationOf(split->first, *port);
}

std::optional<Addr> ParseAddr(std::string_view text) {
  auto dst = ParseDestination(text);
  if (!dst) return std::nullopt;
  if (dst->IsIP()) return FromIP(dst->addr, dst->port, /*unmap=*/true);
  const std::string& host = dst->fqdn;
  std::vector<uint8_t> out;
  // Four extra bytes: type, length and the two of the port.
  out.reserve(host.size() + 4);
  out.push_back(AtypDomainName);
  // The cast cannot truncate, as DestinationOf has refused names over 255 bytes.
  out.push_back(static_cast<uint8_t>(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  PutPort(out, dst->port);
  return Addr(out);
}

std::optional<Addr> ParseAddrToSocksAddr(const common::net::Addr& addr) {
  if (addr.IsEmpty()) return std::nullopt;
  const std::string& net = addr.Network();
  bool tcp_or_udp = net.starts_with("tcp") || net.starts_with("udp");
  // TCP and UDP addresses that hold an IP skip the text form; others are printed and parsed again,
  // so a custom address works if its text is host:port.
  if (auto ap = addr.ToAddrPort(); tcp_or_udp && ap) return FromIP(ap->Addr(), ap->Port(), /*unmap=*/true);
  return ParseAddr(addr.String());
}

Addr AddrFromStdAddrPort(const common::IP& ip, uint16_t port) { return FromIP(ip, port, /*unmap=*/false); }

common::Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> packet) {
  // Three header bytes plus the two SplitAddr needs. A shorter packet is reported as too short,
  // while a longer one with a cut-off address gives ErrUDPHeader.
  if (packet.size() < 5) return common::Fail(ErrInsufficientLength);
  if (packet[0] != 0 || packet[1] != 0) return common::Fail(ErrReservedNotZero);
  if (packet[2] != 0) return common::Fail(ErrFragmented);
  auto addr = SplitAddr(packet.subspan(3));
  if (!addr) return common::Fail(ErrUDPHeader);
  // For an IPv4 address the payload starts at 3 + 7 = 10. Both members are views, so the packet
  // must outlive them.
  return UDPPacket{*addr, packet.subspan(3 + addr->size())};
}

common::Result<std::vector<uint8_t>> EncodeUDPPacket(AddrView addr, std::span<const uint8_t> payload) {
  // Only an empty address is refused; other bytes are copied as they are, so the caller must pass
  // a well-formed address.
  if (addr.empty()) return common::Fail(ErrAddressInvalid);
  std::vector<uint8_t> out;
  out.reserve(3 + addr.size() + payload.size());
  out.insert(out.end(), {0, 0, 0});
  out.insert(out.end(), addr.begin(), addr.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace transport::socks5
