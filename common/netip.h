// IP address and address-with-port values with the text forms the engine prints: dotted quad for IPv4,
// RFC 5952 for IPv6 (with "%zone"), "::ffff:a.b.c.d" only for IPv4-mapped addresses.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

class IP {
 public:
  // The absent address; its text is "invalid IP".
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V4(std::array<uint8_t, 4> bytes);
  static IP V6(std::array<uint8_t, 16> bytes, std::string zone = {});
  // From 4 or 16 raw bytes; anything else gives the absent address.
  static IP FromBytes(std::string_view bytes);

  // Parses a textual address (IPv4, IPv6, IPv6 with "%zone"). No brackets, no port.
  static Result<IP> Parse(std::string_view text);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;  // ::ffff:a.b.c.d
  int BitLen() const { return bits_; }
  const std::string& Zone() const { return zone_; }
  IP WithZone(std::string zone) const;

  // The IPv4 address of an IPv4-mapped IPv6 address (zone dropped); any other address unchanged.
  IP Unmap() const;
  // ::ffff:a.b.c.d for an IPv4 address; IPv6 addresses unchanged.
  IP To16() const;

  // 4 bytes for IPv4, 16 for IPv6, empty when absent.
  std::string_view Bytes() const;
  const std::array<uint8_t, 16>& Raw16() const { return addr_; }  // IPv4 stored in the last 4 bytes

  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsPrivate() const;
  bool IsLinkLocalUnicast() const;
  bool IsMulticast() const;
  bool IsGlobalUnicast() const;

  // The next / previous address in the same family (wraps to absent at the ends).
  IP Next() const;
  IP Prev() const;

  std::string String() const;

  auto operator<=>(const IP&) const = default;
  bool operator==(const IP&) const = default;

 private:
  std::array<uint8_t, 16> addr_{};
  uint8_t bits_ = 0;  // 0 absent, 32 IPv4, 128 IPv6
  std::string zone_;
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IP ip, uint16_t port) : ip_(std::move(ip)), port_(port) {}

  // "1.2.3.4:80", "[::1]:53", "[fe80::1%eth0]:8080".
  static Result<AddrPort> Parse(std::string_view text);

  const IP& Addr() const { return ip_; }
  uint16_t Port() const { return port_; }
  bool IsValid() const { return ip_.IsValid(); }
  std::string String() const;

  auto operator<=>(const AddrPort&) const = default;
  bool operator==(const AddrPort&) const = default;

 private:
  IP ip_;
  uint16_t port_ = 0;
};

// An IP prefix ("10.0.0.0/8").
class Prefix {
 public:
  Prefix() = default;
  Prefix(IP ip, int bits) : ip_(std::move(ip)), bits_(bits) {}
  static Result<Prefix> Parse(std::string_view text);
  const IP& Addr() const { return ip_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return ip_.IsValid() && bits_ >= 0 && bits_ <= ip_.BitLen(); }
  bool Contains(const IP& ip) const;
  Prefix Masked() const;
  std::string String() const;
  auto operator<=>(const Prefix&) const = default;
  bool operator==(const Prefix&) const = default;

 private:
  IP ip_;
  int bits_ = -1;
};

// Splits "host:port", "[host]:port" into host and port texts with the platform's error texts:
// "address %s: missing port in address", "address %s: too many colons in address",
// "address %s: missing ']' in address", "address %s: unexpected '[' in address",
// "address %s: unexpected ']' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Joins host and port, bracketing a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace common
