// The server's side of a Trojan stream: reading the request header. UDP associations read and write
// packets with PacketConn of client.h, which serves both directions.
#pragma once

#include "common/error.h"
#include "common/net/conn.h"
#include "transport/trojan/codec.h"

namespace transport::trojan {

// Reads one request header from `conn`, no byte past it. The caller compares the key with its users'
// keys (Key of each password).
common::net::Task<common::Result<Header>> ReadHeader(common::net::Conn& conn);

// The request after the key and its line end (DecodeRequest), no byte past it.
common::net::Task<common::Result<Request>> ReadRequest(common::net::Conn& conn, bool in_mux);

}  // namespace transport::trojan
