// The dispatcher's side of the mieru server: each accepted session becomes a TCP connection (CONNECT)
// or the datagrams of a UDP association (UDP ASSOCIATE), with the server's port bindings built from
// a port list.
#pragma once

#include <vector>

#include "common/utils/ranges.h"
#include "constant/inbound_iface.h"
#include "listener/metadata/addition.h"
#include "transport/mieru/server.h"

namespace listener::mieru {

// Serves one accepted session to its end.
common::net::Task<void> Handle(transport::mieru::SessionConnPtr stream, constant::Tunnel* tunnel,
                               transport::mieru::Request request, metadata::Additions additions);

// The server's port bindings in the order of the port list: "%d-%d" for a range, else the port.
std::vector<transport::mieru::PortBinding> PortBindingsOf(const common::utils::IntRanges<uint16_t>& ports,
                                                          transport::mieru::TransportProtocol protocol);

}  // namespace listener::mieru
