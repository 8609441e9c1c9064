/*
 * Frames each packet as a two-byte length and its payload. Both readers take the length first,
 * then exactly that many bytes, and the writer builds the whole frame in a pooled block. Nothing
 * else marks where a packet starts, so reads on one stream must not overlap, and a read that fails
 * midway leaves the position inside a packet.
 */
#include "transport/vless/packet.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/buf/allocator.h"
#include "transport/socks5/stream.h"
#include "transport/vless/codec.h"

namespace transport::vless {

using common::Result;
using common::net::Conn;
using common::net::Task;
using socks5::ReadFull;

namespace {

Task<Result<size_t>> ReadLength(Conn& conn) {
  std::array<uint8_t, 2> b{};
  auto r = co_await ReadFull(conn, b);
  if (!r) co_return common::Fail(r.error());
  co_return size_t{PacketLength(b)};
}

Task<Result<void>> Discard(Conn& conn, size_t n) {
  // Drops the bytes in pieces: 5000 bytes go as 2048, 2048 and 904.
  std::array<uint8_t, 2048> scratch{};
  while (n > 0) {
    const size_t k = std::min(n, scratch.size());
    auto r = co_await ReadFull(conn, std::span(scratch).first(k));
    if (!r) co_return r;
    n -= k;
  }
  co_return Result<void>{};
}

}  // namespace

Task<Result<size_t>> ReadPacket(Conn& conn, std::span<uint8_t> buf) {
  auto len = co_await ReadLength(conn);
  if (!len) co_return common::Fail(len.error());
  if (buf.size() < *len) {
    // A failure while skipping is reported in place of ErrShortBuffer, because the stream is then
    // no longer at a packet boundary.
    auto d = co_await Discard(conn, *len);
    if (!d) co_return common::Fail(d.error());
    co_return common::Fail(common::errors::ErrShortBuffer);
  }
  auto r = co_await ReadFull(conn, buf.first(*len));
  if (!r) co_return common::Fail(r.error());
  co_return *len;
}

Task<Result<PooledPacket>> ReadPooledPacket(Conn& conn) {
  auto len = co_await ReadLength(conn);
  if (!len) co_return common::Fail(len.error());
  // No block is taken here, so `release` is empty and must be tested before it is called.
  if (*len == 0) co_return PooledPacket{};
  common::buf::Block block = common::buf::Get(static_cast<int64_t>(*len));
  auto r = co_await ReadFull(conn, block.Span());
  if (!r) {
    (void)common::buf::Put(block);
    co_return common::Fail(r.error());
  }
  // The span points into the block held by the lambda; it may be used only until `release` runs,
  // and `release` must run once.
  co_return PooledPacket{block.Span(), [block] { (void)common::buf::Put(block); }};
}

Task<Result<size_t>> WritePacket(Conn& conn, std::span<const uint8_t> payload) {
  // Checked before the cast below, which would turn 65536 into a length of 0.
  if (payload.size() > MaxPacketSize) co_return common::Fail(ErrPacketTooLarge);
  common::buf::Block block = common::buf::Get(static_cast<int64_t>(2 + payload.size()));
  auto out = block.Span();
  PutPacketLength(out.first<2>(), static_cast<uint16_t>(payload.size()));
  if (!payload.empty()) std::memcpy(out.data() + 2, payload.data(), payload.size());
  auto w = co_await conn.Write(out);
  (void)common::buf::Put(block);
  if (!w) co_return common::Fail(w.error());
  co_return payload.size();
}

}  // namespace transport::vless
