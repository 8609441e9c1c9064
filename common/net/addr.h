// Network address values as sockets and protocol code report them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/netip.h"

namespace common::net {

// A SOCKS-style address: an IP address or a domain name, with a port.
struct Socksaddr {
  IP addr;           // valid for an address target
  std::string fqdn;  // non-empty for a domain target
  uint16_t port = 0;

  static Socksaddr From(const AddrPort& ap) { return {ap.Addr(), {}, ap.Port()}; }
  static Socksaddr FromFqdn(std::string fqdn, uint16_t port) { return {{}, std::move(fqdn), port}; }
  // Host text is parsed as an address when it is one, else kept as a domain.
  static Socksaddr Parse(std::string_view host, uint16_t port);
  static Result<Socksaddr> ParseHostPort(std::string_view hostport);

  bool IsIP() const { return addr.IsValid(); }
  bool IsFqdn() const { return !fqdn.empty(); }
  bool IsValid() const { return IsIP() || IsFqdn(); }
  AddrPort ToAddrPort() const { return {addr, port}; }
  std::string Host() const;  // domain, or the address text
  std::string String() const;  // host:port, IPv6 bracketed
  bool operator==(const Socksaddr&) const = default;
};

// The address object of a socket or connection (the "network address value"): a network name and an
// endpoint. The optional faces of the platform's address objects are explicit fields: an address-port
// pair (TCP/UDP addresses), a domain (SOCKS-style addresses), a custom text (addresses made by their
// creator) and the raw address that a wrapper carries.
class Addr {
 public:
  Addr() = default;
  static Addr Tcp(AddrPort ap) { return Addr("tcp", Socksaddr::From(ap)); }
  static Addr Udp(AddrPort ap) { return Addr("udp", Socksaddr::From(ap)); }
  static Addr Unix(std::string path);
  Addr(std::string network, Socksaddr endpoint) : network_(std::move(network)), endpoint_(std::move(endpoint)) {}
  // An address with a chosen network name and text, wrapping `raw`.
  static Addr Custom(std::string network, std::string text, std::shared_ptr<const Addr> raw = nullptr);

  bool IsEmpty() const { return network_.empty() && !endpoint_.IsValid() && text_.empty(); }
  const std::string& Network() const { return network_; }
  const Socksaddr& Endpoint() const { return endpoint_; }
  // The address-port pair; absent for a domain endpoint or a custom address.
  std::optional<AddrPort> ToAddrPort() const;
  const std::shared_ptr<const Addr>& Raw() const { return raw_; }
  std::string String() const;
  bool operator==(const Addr& o) const {
    return network_ == o.network_ && endpoint_ == o.endpoint_ && text_ == o.text_;
  }

 private:
  std::string network_;
  Socksaddr endpoint_;
  std::string text_;  // custom text; replaces the endpoint's text when set
  std::shared_ptr<const Addr> raw_;
};

}  // namespace common::net
