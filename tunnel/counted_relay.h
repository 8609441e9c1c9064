// The relay of the TCP road: the client connection and its tracker joined with every byte counted.
// When both ends come down to plain TCP sockets the bytes move by splice (the tracker's counting
// functions count each chunk); otherwise the engine's relay copies through the tracker.
#pragma once

#include "common/net/bufio.h"
#include "tunnel/statistic/tracker.h"

namespace tunnel {

common::net::Task<void> RelayTracked(common::net::BufferedConnPtr inbound,
                                     std::shared_ptr<statistic::tcpTracker> tracker);

}  // namespace tunnel
