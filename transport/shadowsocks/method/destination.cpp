/*
 * Converts a destination to and from its SOCKS5 address form: type, address, then port.
 */
#include "transport/shadowsocks/method/request.h"
#include "transport/socks5/addr.h"

namespace transport::shadowsocks::method {

using common::Result;

Result<std::vector<uint8_t>> EncodeDestination(const common::net::Socksaddr& dest) {
  // Unmap turns an IPv4-mapped IPv6 address into plain IPv4, so it takes 7 bytes instead of 19.
  if (dest.IsIP()) {
    auto a = socks5::AddrFromStdAddrPort(dest.addr.Unmap(), dest.port);
    return std::vector<uint8_t>(a.Bytes().begin(), a.Bytes().end());
  }
  // The name's length has to fit in one byte.
  if (!dest.IsFqdn() || dest.fqdn.size() > 255) return common::Fail("shadowsocks: bad address");
  std::vector<uint8_t> out;
  out.reserve(dest.fqdn.size() + 4);
  out.push_back(socks5::AtypDomainName);
  out.push_back(static_cast<uint8_t>(dest.fqdn.size()));
  out.insert(out.end(), dest.fqdn.begin(), dest.fqdn.end());
  // High byte first: port 443 becomes 1, 187.
  out.push_back(static_cast<uint8_t>(dest.port >> 8));
  out.push_back(static_cast<uint8_t>(dest.port));
  return out;
}

Result<Destination> DecodeDestination(std::span<const uint8_t> b) {
  auto view = socks5::SplitAddr(b);
  if (!view) return common::Fail("shadowsocks: bad address");
  auto addr = socks5::DecodeAddr(*view);
  if (!addr) return common::Fail("shadowsocks: bad address");
  // The encoded size tells the caller where the payload begins.
  return Destination{std::move(*addr), view->size()};
}

}  // namespace transport::shadowsocks::method
