// Datagrams over a mieru stream. Each datagram is one frame: 0x00, its length as a big-endian u16,
// the bytes, 0xFF. The client puts a UDP-associate record in each frame (two zero bytes, fragment 0,
// the SOCKS5 address, the datagram); the server's side reads and writes whole records.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"

namespace transport::mieru {

inline constexpr size_t kMaxFramePayload = 65535;

common::Result<void> AppendFrame(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
// The record of a datagram to or from `addr`; a name over 255 bytes is refused.
common::Result<std::vector<uint8_t>> EncodeAssociateRecord(const common::net::Socksaddr& addr,
                                                           std::span<const uint8_t> data);
struct AssociateRecord {
  common::net::Socksaddr addr;  // always an IP
  std::span<const uint8_t> data;
};
common::Result<AssociateRecord> DecodeAssociateRecord(std::span<const uint8_t> record);

// The frames of a stream as datagrams: ReadFrom gives each frame's bytes with the stream's remote
// address as source; WriteTo frames the bytes and ignores the address. Writes are serialised.
common::net::PacketConnPtr NewFramePacketConn(common::net::ConnPtr stream);
// Frames holding associate records: ReadFrom gives the datagram with the record's address as source,
// WriteTo sends a record naming the destination.
common::net::PacketConnPtr NewAssociatePacketConn(common::net::ConnPtr stream);

}  // namespace transport::mieru
