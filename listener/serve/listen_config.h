// How the engine opens its listening sockets: one process-wide listen configuration (TCP Fast Open,
// multipath TCP, keep-alive) applies to every TCP and UDP listener. Listen addresses are never resolved:
// they are IP literals, "localhost" or an empty host.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/net/listener.h"

namespace listener::serve {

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

// What a TCP listener takes beyond its address. The defaults are the listen configuration's: fast
// open and multipath as set, accepted connections with the keep-alive settings current when the
// listener was opened.
struct ListenOptions {
  // Off for a socket that must stay plain (no fast open, multipath or keep-alive of the configuration).
  bool configured = true;
  // One socket per loop (SO_REUSEPORT), so that connections spread over the loops; off for a socket
  // whose connections must all be accepted in one place.
  bool per_loop = true;
  // Runs on the bound, listening socket before its first accept; a failure closes the socket (the port
  // is free again) and is the listen's error.
  std::function<common::Result<void>(int fd, bool ipv4)> control;
};

// A TCP listener ("tcp", "tcp4", "tcp6") with the listen configuration.
common::net::Task<common::Result<common::net::ListenerPtr>> ListenContext(common::Context ctx,
                                                                          std::string network,
                                                                          std::string address);
// The one TCP listener of every port, with its options.
common::net::Task<common::Result<common::net::ListenerPtr>> ListenTCP(common::Context ctx,
                                                                      std::string network,
                                                                      std::string address,
                                                                      ListenOptions options);
common::net::Task<common::Result<common::net::ListenerPtr>> Listen(std::string network, std::string address);
// A UDP socket ("udp", "udp4", "udp6") bound to the address.
common::net::Task<common::Result<common::net::PacketConnPtr>> ListenPacketContext(common::Context ctx,
                                                                                  std::string network,
                                                                                  std::string address);
common::net::Task<common::Result<common::net::PacketConnPtr>> ListenPacket(std::string network,
                                                                           std::string address);
// A UDP socket per loop sharing the address (SO_REUSEPORT), socket k on loop k; the kernel keeps the
// datagrams of one flow on one socket. Fails like ListenPacketContext when the port is taken.
common::net::Task<common::Result<std::vector<common::net::PacketConnPtr>>> ListenPacketPerLoop(
    common::Context ctx, std::string network, std::string address);
}  // namespace listener::serve
