// The relay of the TCP road: the client connection and its tracker joined with every byte counted.
// The relay bypasses the tracker, so that it can splice when both ends come down to plain TCP
// sockets, and counts every chunk it writes through the tracker's observers.
#pragma once

#include "common/net/bufio.h"
#include "tunnel/statistic/tracker.h"

namespace tunnel {

// Returns once both directions have ended; the inbound connection and the tracker are closed then.
common::net::Task<void> RelayTracked(common::net::BufferedConnPtr inbound,
                                     std::shared_ptr<statistic::tcpTracker> tracker);

}  // namespace tunnel
