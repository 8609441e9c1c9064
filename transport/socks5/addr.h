// The SOCKS5 address form (RFC 1928): a type byte, the address and a big-endian port, and the UDP
// request header that carries one. Pure functions over bytes; nothing here does I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/netip.h"

namespace transport::socks5 {

// Address types.
inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomainName = 3;
inline constexpr uint8_t AtypIPv6 = 4;

// Commands.
inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdBind = 2;
inline constexpr uint8_t CmdUDPAssociate = 3;

// The longest address: type, length byte, 255 name bytes, port.
inline constexpr size_t MaxAddrLen = 1 + 1 + 255 + 2;

// A SOCKS5 reply code used as an error value: As<ReplyCode>() of the error finds it. The text is
// "SOCKS error: " and the code in decimal.
struct ReplyCode {
  uint8_t code;
};
inline constexpr uint8_t ErrCommandNotSupported = 7;
inline constexpr uint8_t ErrAddressNotSupported = 8;
common::Error ReplyError(uint8_t code);
// The reply code an error carries, if it is one.
std::optional<uint8_t> ReplyCodeOf(const common::Error& e);

extern const common::Error ErrInsufficientLength;  // "insufficient length of packet"
extern const common::Error ErrReservedNotZero;     // "reserved fields should be zero"
extern const common::Error ErrFragmented;          // "discarding fragmented payload"
extern const common::Error ErrUDPHeader;           // "failed to read UDP header"
extern const common::Error ErrAddressInvalid;      // "address is invalid"

// A view of one well-formed address's bytes.
using AddrView = std::span<const uint8_t>;

// One SOCKS5 address, owning its bytes. Empty means no address.
class Addr {
 public:
  Addr() = default;
  explicit Addr(AddrView bytes) : bytes_(bytes.begin(), bytes.end()) {}

  AddrView Bytes() const { return bytes_; }
  operator AddrView() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  // host:port, the host bracketed when it contains a colon; ":" for an unknown type.
  std::string String() const;
  std::optional<common::AddrPort> UDPAddr() const;

  bool operator==(const Addr&) const = default;

 private:
  std::vector<uint8_t> bytes_;
};

// The text form of a well-formed address (see Addr::String).
std::string AddrString(AddrView a);
// The IP and port of a type 1 or type 4 address; nothing for a domain name or anything else.
std::optional<common::AddrPort> UDPAddr(AddrView a);

// The destination a well-formed address names: its IP or its name, each as written (IPv4-mapped IPv6
// kept, trailing dots kept), and its port; nothing where SplitAddr finds no address.
std::optional<common::net::Socksaddr> DecodeAddr(AddrView a);

// The destination of "host:port" (IPv6 hosts in brackets) as this form carries it: an IP host
// unmapped and without its zone, any other host a name of at most 255 bytes; nothing for text that
// does not split or a port outside 0-65535.
std::optional<common::net::Socksaddr> ParseDestination(std::string_view text);
// As ParseDestination for a host and port already apart; a host holding a bracket gives nothing, as
// it would not split again once joined.
std::optional<common::net::Socksaddr> DestinationOf(std::string_view host, uint16_t port);
// ParseDestination's result in bytes: IPv4 and IPv4-mapped hosts give type 1, other IPs type 4, names
// type 3.
std::optional<Addr> ParseAddr(std::string_view text);
// A network address as an SOCKS5 address; nothing for an empty one.
std::optional<Addr> ParseAddrToSocksAddr(const common::net::Addr& addr);
// Type 1 only for a plain IPv4 address; everything else (IPv4-mapped included) is type 4.
Addr AddrFromStdAddrPort(const common::IP& ip, uint16_t port);

// The address at the front of `b`, as a view into it; nothing when the type is unknown or `b` ends
// before the address does.
std::optional<AddrView> SplitAddr(std::span<const uint8_t> b);

// The length of the address that starts with type `atyp`, given the byte after it (the domain
// length for type 3); nothing for an unknown type.
std::optional<size_t> AddrLen(uint8_t atyp, uint8_t second);

// One datagram of the UDP request header form: RSV (00 00), FRAG (00), address, payload.
struct UDPPacket {
  AddrView addr;                     // into the packet
  std::span<const uint8_t> payload;  // into the packet
};
common::Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> packet);
common::Result<std::vector<uint8_t>> EncodeUDPPacket(AddrView addr, std::span<const uint8_t> payload);

}  // namespace transport::socks5
