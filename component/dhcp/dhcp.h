// DNS servers learnt from the DHCP server of a network interface: a DHCPv4 DISCOVER broadcast on the
// interface, and the name-server option of the first OFFER that answers it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/netip.h"

namespace component::dhcp {

extern const common::Error ErrNotResponding;  // "DHCP not responding"
extern const common::Error ErrNoDNSOption;    // "DNS option not found"

// A UDP socket on port 68 of the interface that can broadcast to port 67 and hears broadcast replies.
boost::asio::awaitable<common::Result<common::net::PacketConnPtr>> ListenDHCPClient(common::Context ctx,
                                                                                    std::string ifaceName);

// Sends one DISCOVER and waits, as long as `ctx` allows, for an OFFER with its transaction ID.
boost::asio::awaitable<common::Result<std::vector<common::IP>>> ResolveDNSFromDHCP(common::Context ctx,
                                                                                   std::string ifaceName);

}  // namespace component::dhcp
