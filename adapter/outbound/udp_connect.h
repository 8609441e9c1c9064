// Connecting an outbound's UDP socket to its server, so that the kernel drops datagrams from any
// other source.
#pragma once

#include "common/net/conn.h"
#include "common/netip.h"

namespace adapter::outbound {

// Connects the first UDP socket under `pc` (walking upstream) to `server`. False when there is none
// to connect (a packet connection through another outbound) or the connect fails; the caller then
// filters replies by their source itself.
bool ConnectPacketConn(common::net::PacketConn* pc, const common::AddrPort& server);

}  // namespace adapter::outbound
