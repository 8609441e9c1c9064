// Loopback ports for a test to hand to a server it starts.
#pragma once

#include <cstdint>

namespace testkit {

// A port free on 127.0.0.1 for both TCP and UDP, kept for this process until it exits: it lies below
// the kernel's ephemeral range, so no socket bound to port 0 and no outgoing connection takes it in
// the meantime, and a lock file keeps the tests running beside this one from picking it too. 0 when
// none is left.
uint16_t FreeLoopbackPort();

// The lowest port of the kernel's ephemeral range: FreeLoopbackPort hands out ports below it, so a
// peer that picks random ports of its own (dnsmasq's query sockets) is kept at or above it.
unsigned EphemeralPortLow();

}  // namespace testkit
