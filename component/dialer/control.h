// Socket controls: functions that run on each new socket before it connects or binds, to bind it to an
// interface, reuse addresses or hand it to the process-wide socket hook.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/net/addr.h"
#include "common/netip.h"
#include "component/keepalive/keepalive.h"

namespace common::net {
class PacketConn;
}

namespace component::dialer {

// (context, network of the socket's family "tcp4"/"tcp6"/"udp4"/"udp6"/"ip4"/"ip6", address text,
// raw socket). For a dial the address is the destination, for a listen the local address.
using ControlFunc =
    std::function<common::Result<void>(const common::Context&, const std::string&, const std::string&, int)>;
// The process-wide socket hook takes (network, address, raw socket).
using SocketHook = std::function<common::Result<void>(const std::string&, const std::string&, int)>;

// What a dial applies to its socket.
struct SocketDialer {
  std::optional<common::AddrPort> local_addr;
  ControlFunc control;
  keepalive::SocketKeepAlive keep_alive;
  bool mptcp = false;
};

// What a packet listen applies to its socket.
struct ListenConfig {
  ControlFunc control;
};

void addControlToDialer(SocketDialer& d, ControlFunc c);
void addControlToListenConfig(ListenConfig& lc, ControlFunc c);

// Binding by interface index. Looks the interface up first: "interface not found" installs nothing.
common::Result<void> bindIfaceToDialer(const std::string& ifaceName, SocketDialer& d,
                                       const std::string& network, const common::IP& destination);
common::Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc,
                                                    const std::string& network, const std::string& address,
                                                    const common::AddrPort& rAddrPort);
// Binding by one of the interface's own addresses.
common::Result<void> fallbackBindIfaceToDialer(const std::string& ifaceName, SocketDialer& d,
                                               const std::string& network, const common::IP& destination);
common::Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc,
                                                            const std::string& network,
                                                            const std::string& address,
                                                            const common::AddrPort& rAddrPort);
// A TCP or UDP address of the interface for `network`, steered by the destination.
common::Result<common::net::Addr> LookupLocalAddrFromIfaceName(const std::string& ifaceName,
                                                               const std::string& network,
                                                               const common::IP& destination, uint16_t port);

// Sets the routing mark (SO_MARK). Without the right to set it, warns once and goes on.
void printMarkWarn();
void bindMarkToDialer(int32_t mark, SocketDialer& d, const std::string& network,
                      const common::IP& destination);

void socketHookToToDialer(const SocketHook& hook, SocketDialer& d);
void socketHookToListenConfig(const SocketHook& hook, ListenConfig& lc);

void addrReuseToListenConfig(ListenConfig& lc);
common::Result<void> RawConnReuseaddr(int fd);
// Address reuse on a packet connection that can hand out its raw socket (a UDP socket); any other
// connection is left alone.
common::Result<void> UDPReuseaddr(common::net::PacketConn& pc);

// The control of the TUN listener's ICMP sockets to `destination`.
ControlFunc ICMPControl(const common::IP& destination);

}  // namespace component::dialer
