// The local DNS server: UDP and TCP on the configured listen address, answering through the DNS service.
// Queries are answered by the DNS relay, which asks the process-wide service (the configuration applier
// installs the same service it hands to ReCreateServer).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/net/listener.h"
#include "component/resolver/resolver.h"

namespace dns {

// How the server opens its sockets. The configuration layer installs the engine's listen functions
// (the inbound listen configuration) before the first ReCreateServer.
struct ListenFuncs {
  std::function<common::net::Task<common::Result<common::net::ListenerPtr>>(
      common::Context, std::string network, std::string address)>
      tcp;
  // Must give a UDP socket of the engine (common::net::UDPConn).
  std::function<common::net::Task<common::Result<common::net::PacketConnPtr>>(
      common::Context, std::string network, std::string address)>
      udp;
  // When set, the UDP side opens a socket per loop through it instead (socket k on loop k).
  std::function<common::net::Task<common::Result<std::vector<common::net::PacketConnPtr>>>(
      common::Context, std::string network, std::string address)>
      udp_per_loop;
};
void SetListenFuncs(ListenFuncs funcs);

// Idle limit of a TCP client between queries.
inline constexpr std::chrono::seconds TCPReadTimeout{10};

// Same address and a service: only the service is swapped, the sockets stay. Otherwise the running
// server stops, and a new one starts on `addr` unless it is empty, has no port, port 0, or no service.
void ReCreateServer(const std::string& addr, component::resolver::ServicePtr service);

// The address the server was last started on; "" while stopped.
std::string ServerAddress();

}  // namespace dns
