// Length-framed UDP packets on a VLESS stream, read and written the same way by both ends.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/error.h"
#include "common/net/conn.h"

namespace transport::vless {

// Reads one packet into `buf`. A packet longer than `buf` is read and dropped, then ErrShortBuffer
// is returned, so the stream stays at a packet boundary.
common::net::Task<common::Result<size_t>> ReadPacket(common::net::Conn& conn, std::span<uint8_t> buf);

// Reads one packet into a pooled region of exactly its length; `release` gives the region back (none
// for an empty packet). On an error nothing is held.
struct PooledPacket {
  std::span<uint8_t> data;
  std::function<void()> release;
};
common::net::Task<common::Result<PooledPacket>> ReadPooledPacket(common::net::Conn& conn);

// Writes the length and the payload in one write; more than 65535 bytes fail with ErrPacketTooLarge
// and write nothing. Returns the payload length.
common::net::Task<common::Result<size_t>> WritePacket(common::net::Conn& conn,
                                                      std::span<const uint8_t> payload);

}  // namespace transport::vless
