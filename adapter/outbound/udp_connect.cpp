/*
 * Finds the UDP socket beneath a stack of packet connections and connects it to the server's
 * address. The address is written in the family of the socket, since a dual-stack IPv6 socket
 * reaches an IPv4 server only through a mapped address.
 */
#include "adapter/outbound/udp_connect.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/net/udp_conn.h"

namespace adapter::outbound {

bool ConnectPacketConn(common::net::PacketConn* pc, const common::AddrPort& server) {
  for (; pc != nullptr; pc = pc->Upstream()) {
    auto* udp = dynamic_cast<common::net::UDPConn*>(pc);
    if (udp == nullptr) continue;
    const common::IP ip = server.Addr().Unmap();
    return udp
        ->Control([&](int fd) -> common::Result<void> {
          sockaddr_storage local{};
          socklen_t local_len = sizeof(local);
          const bool v6_socket = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 &&
                                 local.ss_family == AF_INET6;
          sockaddr_storage ss{};
          socklen_t len = 0;
          if (ip.Is4() && !v6_socket) {
            auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            sin->sin_port = htons(server.Port());
            std::memcpy(&sin->sin_addr, ip.Bytes().data(), 4);
            len = sizeof(sockaddr_in);
          } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(server.Port());
            // For an IPv4 server on an IPv6 socket, To16 yields the mapped form, such as
            // ::ffff:1.2.3.4.
            std::memcpy(&sin6->sin6_addr, ip.To16().Raw16().data(), 16);
            len = sizeof(sockaddr_in6);
          }
          if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            return common::Fail(common::FromErrorCode(errno, "connect udp"));
          }
          return {};
        })
        .has_value();
  }
  return false;
}

}  // namespace adapter::outbound
