/*
 * Adds Reed-Solomon parity packets to a stream of datagrams and rebuilds lost data packets from
 * them. The encoder sends each payload at once, keeps a copy, and appends the parity packets when
 * the group is full. The decoder derives group and position from the sequence number alone, hands
 * data straight on, and reconstructs once enough shards of a group have arrived. Both sides
 * therefore need the same shard counts for a rebuild. Each object carries state between calls: the
 * encoder its next number and open group, the decoder its recent groups.
 */
#include "transport/kcp/fec.h"

#include <algorithm>

namespace transport::kcp {

const common::Error ErrBadFecPacket = common::Error::Sentinel("kcp: bad fec packet");

namespace {

// Writes the six header bytes in little-endian order: sequence 0x01020304 goes out as 04 03 02 01,
// followed by the type.
void Put(std::vector<uint8_t>& out, uint32_t seq, uint16_t type) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(seq >> (8 * i)));
  out.push_back(static_cast<uint8_t>(type));
  out.push_back(static_cast<uint8_t>(type >> 8));
}

}  // namespace

common::Result<FecEncoder> FecEncoder::New(int data, int parity) {
  auto rs = ReedSolomon::New(data, parity);
  if (!rs) return std::unexpected(rs.error());
  return FecEncoder(std::move(*rs));
}

uint32_t FecEncoder::NextSeq() {
  const uint32_t total = static_cast<uint32_t>(rs_.data_shards() + rs_.parity_shards());
  const uint32_t seq = next_;
  // Wraps at the largest multiple of total rather than at 2^32, so that number 0 always starts a
  // group. With 10 data and 3 parity shards the last number is 4294967286; a plain 32-bit wrap
  // would split a group and shift all later positions.
  next_ = (next_ + 1) % (0xffffffffu / total * total);
  return seq;
}

std::vector<std::vector<uint8_t>> FecEncoder::Encode(std::span<const uint8_t> kcp, size_t headroom) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> pkt(headroom, 0);
  Put(pkt, NextSeq(), kTypeData);
  // The size counts its own two bytes. It is part of the shard and thus covered by parity, which
  // lets the decoder find the true length of a rebuilt payload. Its 16 bits limit a payload to
  // 65533 bytes.
  const size_t size = kcp.size() + 2;
  pkt.push_back(static_cast<uint8_t>(size));
  pkt.push_back(static_cast<uint8_t>(size >> 8));
  pkt.insert(pkt.end(), kcp.begin(), kcp.end());
  group_.emplace_back(pkt.begin() + static_cast<long>(headroom + kFecHeaderSize), pkt.end());
  out.push_back(std::move(pkt));
  if (static_cast<int>(group_.size()) < rs_.data_shards()) return out;

  size_t len = 0;
  // Shards must be equally long for the code, so shorter ones get zeros: payloads of 10 and 4
  // bytes make shards of 12 and 6, both padded to 12. The data packets already sent stay unpadded.
  for (const auto& s : group_) len = std::max(len, s.size());
  for (auto& s : group_) s.resize(len, 0);
  std::vector<std::span<const uint8_t>> data(group_.begin(), group_.end());
  std::vector<std::vector<uint8_t>> parity(static_cast<size_t>(rs_.parity_shards()),
                                           std::vector<uint8_t>(len));
  std::vector<std::span<uint8_t>> pspans(parity.begin(), parity.end());
  rs_.Encode(data, pspans);
  for (const auto& p : parity) {
    std::vector<uint8_t> ppkt(headroom, 0);
    Put(ppkt, NextSeq(), kTypeParity);
    ppkt.insert(ppkt.end(), p.begin(), p.end());
    out.push_back(std::move(ppkt));
  }
  group_.clear();
  return out;
}

common::Result<FecDecoder> FecDecoder::New(int data, int parity, size_t max_groups) {
  auto rs = ReedSolomon::New(data, parity);
  if (!rs) return std::unexpected(rs.error());
  // At least one group is needed, or Decode would try to erase from an empty container.
  return FecDecoder(std::move(*rs), std::max<size_t>(max_groups, 1));
}

common::Result<void> FecDecoder::Decode(std::span<const uint8_t> packet,
                                        std::vector<std::vector<uint8_t>>& out) {
  if (packet.size() < kFecHeaderSize) return std::unexpected(ErrBadFecPacket);
  const uint32_t seq = packet[0] | packet[1] << 8 | packet[2] << 16 | uint32_t{packet[3]} << 24;
  const uint16_t type = static_cast<uint16_t>(packet[4] | packet[5] << 8);
  auto payload = packet.subspan(kFecHeaderSize);
  if (type != kTypeData && type != kTypeParity) return std::unexpected(ErrBadFecPacket);
  const int total = rs_.data_shards() + rs_.parity_shards();
  // With 13 shards per group, sequence 27 is group 2, index 1. Data takes the low indexes and
  // parity the rest, the order in which Encode draws its numbers.
  const uint32_t gid = seq / static_cast<uint32_t>(total);
  const int index = static_cast<int>(seq % static_cast<uint32_t>(total));
  if (type == kTypeData) {
    if (payload.size() < 2) return std::unexpected(ErrBadFecPacket);
    const size_t size = payload[0] | payload[1] << 8;
    if (size < 2 || size > payload.size()) return std::unexpected(ErrBadFecPacket);
    payload = payload.first(size);
    // Data is delivered before any group handling, so it never waits for a rebuild; a repeated
    // data packet is delivered again.
    out.emplace_back(payload.begin() + 2, payload.end());
    // A peer with other shard counts numbers its groups otherwise: its data still counts, only the
    // rebuild is lost.
    if (index >= rs_.data_shards()) return {};
  } else if (index < rs_.data_shards()) {
    return std::unexpected(ErrBadFecPacket);
  }

  auto it = groups_.find(gid);
  if (it == groups_.end()) {
    // Bounds the memory held for groups that never complete.
    if (groups_.size() >= max_groups_) groups_.erase(groups_.begin());
    Group g;
    g.shards.resize(static_cast<size_t>(total));
    g.present.assign(static_cast<size_t>(total), false);
    it = groups_.emplace(gid, std::move(g)).first;
  }
  Group& g = it->second;
  if (g.done || g.present[index]) return {};
  if (payload.size() > 65535) return std::unexpected(ErrBadFecPacket);
  g.shards[index].assign(payload.begin(), payload.end());
  g.present[index] = true;
  ++g.count;
  if (g.count < rs_.data_shards()) return {};
  g.done = true;
  bool missing = false;
  for (int i = 0; i < rs_.data_shards(); ++i) missing |= !g.present[i];
  bool have_parity = false;
  for (int i = rs_.data_shards(); i < total; ++i) have_parity |= g.present[i];
  // The count has just reached the number of data shards, so either all of them are data and
  // nothing needs rebuilding, or parity fills the gaps.
  if (!missing || !have_parity) {
    g.shards.clear();
    return {};
  }
  // Parity is as long as the longest shard of its group, so the maximum also covers the missing
  // ones. The zeros added here match the encoder's padding.
  size_t len = 0;
  for (int i = 0; i < total; ++i)
    if (g.present[i]) len = std::max(len, g.shards[i].size());
  for (auto& s : g.shards) s.resize(len, 0);
  std::vector<std::span<uint8_t>> spans(g.shards.begin(), g.shards.end());
  std::vector<bool> present_vec = g.present;
  // A vector<bool> packs its bits and cannot back a span of bool, hence the plain array.
  std::unique_ptr<bool[]> present(new bool[static_cast<size_t>(total)]);
  for (int i = 0; i < total; ++i) present[i] = present_vec[i];
  auto r = rs_.Reconstruct(spans, std::span<const bool>(present.get(), static_cast<size_t>(total)));
  if (r) {
    for (int i = 0; i < rs_.data_shards(); ++i) {
      if (present_vec[i]) continue;
      const auto& s = g.shards[i];
      if (s.size() < 2) continue;
      // The rebuilt size field strips the padding: a shard of 12 bytes with size 6 yields 4
      // payload bytes.
      const size_t size = s[0] | s[1] << 8;
      if (size < 2 || size > s.size()) continue;  // a corrupt rebuild is dropped, KCP resends
      out.emplace_back(s.begin() + 2, s.begin() + static_cast<long>(size));
    }
  }
  // The finished group stays (without its bytes) so late shards of it are ignored.
  g.shards.clear();
  return {};
}

}  // namespace transport::kcp
