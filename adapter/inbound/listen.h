// How the engine opens its listening sockets: one process-wide listen configuration (TCP Fast Open,
// multipath TCP, keep-alive) applies to every TCP and UDP listener. Listen addresses are never resolved:
// they are IP literals, "localhost" or an empty host.
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/net/listener.h"

namespace adapter::inbound {

// TCP Fast Open for listeners; off until set.
void SetTfo(bool on);
bool Tfo();
// Multipath TCP for accepted connections; off until set.
void SetMPTCP(bool on);
bool MPTCP();

// "localhost" becomes 127.0.0.1 (or ::1 for the IPv6-only networks); an empty host or a network that
// is not an IP network passes unchanged; any other host must be an IP address, else
// "invalid network address: <address>".
common::Result<std::string> PreResolve(std::string_view network, std::string_view address);

// A TCP listener ("tcp", "tcp4", "tcp6") with the listen configuration. Accepted connections carry
// the keep-alive settings current when the listener was opened.
common::net::Task<common::Result<common::net::ListenerPtr>> ListenContext(common::Context ctx,
                                                                          std::string network,
                                                                          std::string address);
common::net::Task<common::Result<common::net::ListenerPtr>> Listen(std::string network, std::string address);
// A UDP socket ("udp", "udp4", "udp6") bound to the address.
common::net::Task<common::Result<common::net::PacketConnPtr>> ListenPacketContext(common::Context ctx,
                                                                                  std::string network,
                                                                                  std::string address);
common::net::Task<common::Result<common::net::PacketConnPtr>> ListenPacket(std::string network,
                                                                           std::string address);

}  // namespace adapter::inbound
