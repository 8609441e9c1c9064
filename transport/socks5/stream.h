// Reading SOCKS5 addresses and exact byte counts from a stream.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"
#include "common/net/conn.h"
#include "transport/socks5/addr.h"

namespace transport::socks5 {

// Fills `buf` completely: ErrEOF when the stream ends before the first byte, ErrUnexpectedEOF when it
// ends later.
common::net::Task<common::Result<void>> ReadFull(common::net::Conn& conn, std::span<uint8_t> buf);

// One byte, through the connection's own one-byte read when it has one (a buffered connection).
common::net::Task<common::Result<uint8_t>> ReadByte(common::net::Conn& conn);

// Reads one address into `buf` (at least MaxAddrLen bytes, else ErrShortBuffer before anything is
// read) and returns the front of `buf` that holds it. An unknown type gives ReplyError(8).
common::net::Task<common::Result<AddrView>> ReadAddr(common::net::Conn& conn, std::span<uint8_t> buf);

// The same, into new storage of exactly the address's length.
common::net::Task<common::Result<Addr>> ReadAddr0(common::net::Conn& conn);

}  // namespace transport::socks5
