// The client side of an HTTP CONNECT tunnel over a stream.
#pragma once

#include "common/error.h"
#include "common/net/conn.h"
#include "transport/http/codec.h"

namespace transport::http {

// Sends `request` on `conn` and reads the reply head (ParseConnectReply says how a refusal fails).
// The stream after the head is the tunnel: bytes that came with the head are read first from the
// returned stream. `conn` is left open on failure.
common::net::Task<common::Result<common::net::ConnPtr>> ClientHandshake(common::net::ConnPtr conn,
                                                                        ConnectRequest request);

}  // namespace transport::http
