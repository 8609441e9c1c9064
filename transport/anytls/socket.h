// The TCP socket under an AnyTLS connection: its many streams' small writes must not wait for the
// peer's delayed acknowledgement, so Nagle's algorithm is turned off.
#pragma once

#include "common/net/conn.h"

namespace transport::anytls {

// Sets TCP_NODELAY on the first TCP socket found through `conn`'s layers; nothing without one.
void SetNoDelay(common::net::Conn& conn);

}  // namespace transport::anytls
