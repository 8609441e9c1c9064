/*
 * Asks the kernel for the address a redirected client dialled, through the socket under the
 * connection. The local address picks the IPv4 or IPv6 query, and the family of the answer decides
 * how it is decoded; each failure is returned as an error.
 */
#include <netinet/in.h>
#include <sys/socket.h>
// After netinet/in.h, whose definitions the kernel headers defer to.
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>

#include "common/net/tcp_conn.h"
#include "common/system_error.h"
#include "listener/redir/redir.h"

namespace listener::redir {

common::Result<common::AddrPort> OriginalDst(const common::net::Conn& conn) {
  auto* tcp = dynamic_cast<common::net::TcpConn*>(const_cast<common::net::Conn*>(&conn));
  if (!tcp) return common::Fail("original destination: not a TCP socket");
  const int fd = tcp->Socket().native_handle();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // On a dual-stack socket an IPv4 client shows up with a mapped local address such as
  // ::ffff:192.0.2.1. Unmapping makes that count as IPv4, so the IPv4 query is used.
  const bool v6 = conn.LocalAddr().ToAddrPort() && !conn.LocalAddr().ToAddrPort()->Addr().Unmap().Is4();
  int rc = v6 ? ::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &ss, &len)
              : ::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len);
  if (rc != 0)
    return common::Fail(
        common::FromSystemError({errno, boost::system::system_category()}, "get original destination"));
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    // The address bytes are copied in network order; the port needs ntohs: bytes 01 BB give 443.
    std::memcpy(b.data(), &sa->sin_addr, 4);
    return common::AddrPort(common::IP::V4(b), ntohs(sa->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sa->sin6_addr, 16);
    return common::AddrPort(common::IP::V6(b), ntohs(sa->sin6_port));
  }
  return common::Fail("original destination: unknown address family");
}

}  // namespace listener::redir
