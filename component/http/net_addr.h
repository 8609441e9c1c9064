// The address pair of a connection carried inside HTTP requests, the two ways of filling it, and the
// shutdown of an HTTP client transport.
#pragma once

#include "common/context.h"
#include "common/net/addr.h"

namespace component::http {

struct Request;
class Transport;

// Filled once while the carrying request is set up, read afterwards.
struct NetAddr {
  common::net::Addr remote_addr;  // empty when absent
  common::net::Addr local_addr;

  const common::net::Addr& RemoteAddr() const { return remote_addr; }
  const common::net::Addr& LocalAddr() const { return local_addr; }
};

// Client side: a context whose client trace stores the addresses of the connection that carries the
// request (new or pooled) into `addr`. `addr` must outlive the request.
common::Context NewAddrContext(NetAddr& addr, const common::Context& ctx);

// Server side: the peer from the request's remote address text (an IPv4-mapped address stored as
// IPv4; a host that is not an address gives a TCP address with only the port) and the local address
// that the server recorded in the request's context. Fields that cannot be filled stay as they were.
void SetAddrFromRequest(NetAddr& addr, const Request& req);

// Closes idle connections where the transport keeps them, force-closes every connection of an HTTP/2
// transport, then closes the transport where it can be closed as a whole.
void CloseTransport(Transport& transport);

}  // namespace component::http
