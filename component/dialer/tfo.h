// A TCP fast-open connection: nothing touches the network until the first write, which connects and
// carries the written bytes in the opening handshake.
#pragma once

#include "common/net/conn.h"
#include "component/dialer/control.h"

namespace component::dialer {

// Never fails; the connect happens at the first write, within 5 seconds of this call.
common::net::ConnPtr dialTFO(std::string network, common::AddrPort destination, SocketDialer record);

}  // namespace component::dialer
