// The connect step of one address on a socket that the dialer's record prepares.
#pragma once

#include <span>
#include <string>

#include "common/context.h"
#include "common/net/conn.h"
#include "component/dialer/control.h"

namespace component::dialer {

// Opens a TCP socket to `destination`, applies the record (keep-alive, multipath, the control chain,
// the local address) and connects under `ctx`. With `fast_open` the socket connects lazily and
// `early` goes out with the handshake.
common::net::Task<common::Result<common::net::ConnPtr>> ConnectTCP(common::Context ctx, std::string network,
                                                                   common::AddrPort destination,
                                                                   const SocketDialer& record,
                                                                   bool fast_open = false,
                                                                   std::span<const uint8_t> early = {});

// Opens a UDP socket connected to `destination` with the record's control chain and local address;
// reads and writes are single datagrams.
common::net::Task<common::Result<common::net::ConnPtr>> ConnectUDP(common::Context ctx, std::string network,
                                                                   common::AddrPort destination,
                                                                   const SocketDialer& record);

// Opens a UDP socket bound to `local` (any address when invalid; port 0 for any), applies the
// listen configuration's control chain.
common::net::Task<common::Result<common::net::PacketConnPtr>> ListenUDP(std::string network,
                                                                        std::string address,
                                                                        const ListenConfig& config);

}  // namespace component::dialer
