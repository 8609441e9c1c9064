// The FEC layer of KCP datagrams: seqid (4) | type (2: 0xF1 data, 0xF2 parity) | payload, little-endian.
// A data payload is size (2, counting itself) | KCP bytes; parity shards are Reed-Solomon parity over
// the group's data payloads padded to the longest. Groups are `data + parity` consecutive seqids.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "common/error.h"
#include "transport/kcp/reed_solomon.h"

namespace transport::kcp {

inline constexpr size_t kFecHeaderSize = 6;
inline constexpr size_t kFecDataHeaderSize = 8;
inline constexpr uint16_t kTypeData = 0xf1;
inline constexpr uint16_t kTypeParity = 0xf2;

extern const common::Error ErrBadFecPacket;  // "kcp: bad fec packet"

class FecEncoder {
 public:
  static common::Result<FecEncoder> New(int data, int parity);
  // The datagrams to send for one KCP packet: its data shard, and the group's parity shards when it
  // completes a group. Each starts with `headroom` zero bytes (room for the crypt header).
  std::vector<std::vector<uint8_t>> Encode(std::span<const uint8_t> kcp, size_t headroom);
  // Data packets of the open group.
  size_t pending() const { return group_.size(); }

 private:
  explicit FecEncoder(ReedSolomon rs) : rs_(std::move(rs)) {}
  uint32_t NextSeq();
  ReedSolomon rs_;
  uint32_t next_ = 0;
  std::vector<std::vector<uint8_t>> group_;  // data payloads of the open group
};

class FecDecoder {
 public:
  // At most `max_groups` incomplete groups are kept; the oldest goes first.
  static common::Result<FecDecoder> New(int data, int parity, size_t max_groups = 64);
  // One datagram (from its FEC header on): appends the KCP packets it carries or lets the decoder
  // rebuild.
  common::Result<void> Decode(std::span<const uint8_t> packet, std::vector<std::vector<uint8_t>>& out);

 private:
  struct Group {
    std::vector<std::vector<uint8_t>> shards;
    std::vector<bool> present;
    int count = 0;
    bool done = false;
  };
  FecDecoder(ReedSolomon rs, size_t max_groups) : rs_(std::move(rs)), max_groups_(max_groups) {}
  ReedSolomon rs_;
  size_t max_groups_;
  std::map<uint32_t, Group> groups_;
};

}  // namespace transport::kcp
